// The window shell's costs: the bridge's work per message and per served file (Google Benchmark),
// then, in real windows (under Xvfb when no display is set):
//   metric emit_100kb_3windows_ms    — one 100 KB event emitted to three windows until every page has
//                                      parsed it and acknowledged it (median of repeated emits)
// Start-up is measured on the real program by startup_bench.
#include <benchmark/benchmark.h>

#include <brotli/encode.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/display.hpp"
#include "shell/src/bridge.hpp"
#include "shell/src/shell.hpp"
#include "ui/embedded_assets.hpp"

namespace {

using namespace varnel::shell;
using namespace std::chrono_literals;

// Sorts a copy and takes the middle value, or the mean of the two middle ones for an even count,
// so {1, 3, 5, 7} gives (3 + 5) / 2 = 4; an empty list gives -1, the same value measure_emit_ms
// returns on failure.
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---------------------------------------------------------------- micro-benchmarks

void BM_CheckInvokeMessage(benchmark::State& state) {
    // The same key sits in the message's "key" field, so every iteration checks an invoke that
    // carries the key it is checked against.
    const std::string key = "0123456789abcdefghij";
    const std::string message =
        R"({"kind":"invoke","key":"0123456789abcdefghij","cmd":"place_order","args":{"symbol":"AAPL","side":"BUY",)"
        R"("orderType":"LIMIT","quantity":100,"price":187.25,"stopPrice":null,"tif":"DAY"}})";
    for (auto _ : state) {
        auto r = check_message(message, key, "varnel://localhost/index.html");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CheckInvokeMessage);

void BM_UnpackInterfaceScript(benchmark::State& state) {
    const auto& files = varnel::ui::embedded_assets().files;
    // Takes the first embedded file whose path ends in ".js" and unpacks it again on every
    // iteration.
    const auto it = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.path.ends_with(".js"); });
    for (auto _ : state) {
        auto r = unpack(*it);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_UnpackInterfaceScript);

// ---------------------------------------------------------------- emit to three windows

std::vector<unsigned char> brotli(std::string_view text) {
    // The buffer holds the encoder's worst-case bound plus some slack. `size` goes in as the
    // capacity and comes back as the bytes written, so the resize trims the buffer to the
    // compressed length.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

std::string script_hash(std::string_view text) {
    // Produces "sha256-" followed by the base64 of the 32-byte digest. It is passed beside the
    // files in EmbeddedAssets.
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    std::string out = std::string("sha256-") + b64;
    g_free(b64);
    return out;
}

// A depth-like payload of about 100 KB.
std::string payload_100kb(int n) {
    // Appends one JSON row object at a time, with a comma before every row but the first, until
    // the text reaches 100 KiB. Row 0 has price 180.00, size 100 and side "ask"; row 1 has 180.01,
    // 101 and "bid". `n` is the emit index that the page echoes back in its ack.
    std::string rows;
    int i = 0;
    while (rows.size() < 100 * 1024) {
        char row[128];
        std::snprintf(row, sizeof row, "%s{\"price\":%.2f,\"size\":%d,\"exchange\":\"NSDQ\",\"side\":\"%s\"}",
                      i ? "," : "", 180.0 + i * 0.01, 100 + i, i % 2 ? "bid" : "ask");
        rows += row;
        ++i;
    }
    return "{\"n\":" + std::to_string(n) + ",\"rows\":[" + rows + "]}";
}

double measure_emit_ms(int iterations) {
    // Each window loads bench.js as a module. The script registers the 'bench' listener first, and
    // only then invokes 'ready'. Each event is answered with an 'ack' carrying its n and row
    // count.
    const std::string page =
        "<!doctype html><html><head><script type=\"module\" src=\"/assets/bench.js\"></script></head>"
        "<body></body></html>";
    const std::string script =
        "const b = window.__VARNEL__;"
        "b.listen('bench', (e) => { b.invoke('ack', { n: e.payload.n, rows: e.payload.rows.length }); })"
        ".then(() => b.invoke('ready'));";
    auto page_br = brotli(page);
    auto script_br = brotli(script);
    const EmbeddedFile files[] = {{"/index.html", page_br, page.size()}, {"/assets/bench.js", script_br, script.size()}};
    const std::string hash = script_hash(script);
    const std::string_view hashes[] = {hash};
    auto ctx = generate_context(EmbeddedAssets{files, hashes, {}});
    if (!ctx) return -1;

    std::mutex mu;
    std::condition_variable cv;
    // `ready` counts windows whose listener is registered, and acks[i] counts the windows that
    // acknowledged emit i. Both are read and written only under mu.
    int ready = 0;
    std::vector<int> acks(static_cast<std::size_t>(iterations), 0);
    std::vector<double> samples;

    Builder builder;
    builder.setup([&](std::shared_ptr<AppHandle> h) -> ShellResult {
        // Two windows are made here, while the wait below wants three ready calls, so one more
        // page also loads index.html.
        for (const char* label : {"detached-panel", "locator-panel"}) {
            WindowSpec wdef;
            wdef.label = label;
            wdef.page = "index.html";
            wdef.title = label;
            wdef.width = 400;
            wdef.height = 300;
            if (auto r = h->create_window(wdef); !r) return r;
        }
        // Runs detached so setup can return and the shell's loop can serve the pages. If three
        // readies do not arrive within 60 s, it exits with 1, run reports failure, and the result
        // is -1.
        std::thread([h, &mu, &cv, &ready, &acks, &samples, iterations] {
            {
                std::unique_lock lock(mu);
                if (!cv.wait_for(lock, 60s, [&] { return ready == 3; })) {
                    h->exit(1);
                    return;
                }
            }
            // The payload is built before t0, so only the emit and the three acks are timed. A 10
            // s wait without all three acks ends the loop, keeping the samples taken so far.
            for (int i = 0; i < iterations; ++i) {
                const std::string payload = payload_100kb(i);
                const auto t0 = std::chrono::steady_clock::now();
                (void)h->emit("bench", payload);
                std::unique_lock lock(mu);
                if (!cv.wait_for(lock, 10s, [&] { return acks[static_cast<std::size_t>(i)] == 3; })) break;
                samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            h->exit(0);
        }).detach();
        return {};
    });
    builder.invoke_handler([&](std::shared_ptr<AppHandle>, Invoke inv) {
        {
            std::lock_guard lock(mu);
            if (inv.command == "ready") {
                ++ready;
            } else if (inv.command == "ack") {
                // Reads the digits after "\"n\":" in the raw args text, so {"n":7,"rows":...}
                // gives 7. A missing or out-of-range index is dropped rather than counted.
                const auto pos = inv.args_json.find("\"n\":");
                const int n = pos == std::string::npos ? -1 : std::atoi(inv.args_json.c_str() + pos + 4);
                if (n >= 0 && n < static_cast<int>(acks.size())) ++acks[static_cast<std::size_t>(n)];
            }
        }
        // Wakes the measuring thread after the lock is released; resolving with "null" settles the
        // page's invoke.
        cv.notify_all();
        inv.responder->resolve("null");
    });
    auto code = builder.run(std::move(ctx).value());
    // Any run error or nonzero exit code becomes -1, which main prints as the metric.
    if (!code || code.value() != 0) return -1;
    std::lock_guard lock(mu);
    // The first emits warm up the pages' parsers; the median is taken over the rest.
    if (samples.size() > 3) samples.erase(samples.begin(), samples.begin() + 3);
    return median(samples);
}

}  // namespace

int main(int argc, char** argv) {
    varnel::bench::reexec_with_display(argc, argv);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Without a display, only the micro-benchmarks run and no emit metric is printed.
    if (!std::getenv("DISPLAY")) return 0;
    // A fresh directory holds the XDG data and cache directories for the windows and is removed
    // after the run; NO_AT_BRIDGE=1 turns off GTK's accessibility bridge.
    char tmpl[] = "/tmp/varnel2-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string home = tmpl;
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);

    const double emit = measure_emit_ms(33);
    std::filesystem::remove_all(home);
    std::printf("metric emit_100kb_3windows_ms %.2f\n", emit);
    return 0;
}
