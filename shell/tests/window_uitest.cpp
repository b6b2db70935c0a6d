// The shell in a real window (needs a display; scripts/test runs it under Xvfb): a test page served
// from our scheme drives the bridge, and a fake dispatcher answers from the main thread and from
// worker threads.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "shell/src/shell.hpp"
#include "testing/src/eventually.hpp"

namespace varnel::shell {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Compresses test assets at quality 5 without checking the result. A failure would surface later
// when unpack compares sizes.
std::vector<unsigned char> brotli(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// Builds the policy's hash form: "sha256-" followed by the base64 of the 32-byte SHA-256 digest of
// the exact script text.
std::string script_hash(std::string_view text) {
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

// The page loads its script as an external module, so the page needs no inline-script hash. The
// inline script the test script adds later must then be blocked.
constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><script type=\"module\" src=\"/assets/test.js\"></script>"
    "</head><body><div id=\"app\"></div></body></html>";

// Every check runs in the page; the results go back with `done`.
constexpr std::string_view kScript = R"JS(
const b = window.__VARNEL__;
const out = {};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const caught = async (p) => { try { await p; return null; } catch (e) { return e; } };
async function main() {
  if (new URLSearchParams(location.search).get('view') === 'second') {
    await b.listen('to-main', (e) => b.invoke('second_saw', e.payload));
    await b.invoke('second_ready');
    return;
  }
  out.echo = await b.invoke('echo', { a: 1, s: 'x"y' });
  out.fail = await caught(b.invoke('fail'));
  out.unknown = await caught(b.invoke('nope'));
  out.noArgs = await b.invoke('echo');
  out.badArgs = await caught(b.invoke('echo', [1, 2]));
  const raw = window.webkit.messageHandlers.varnel;
  out.wrongKey = await raw.postMessage(JSON.stringify({ kind: 'invoke', key: 'xxxxxxxxxxxxxxxxxxxx', cmd: 'echo', args: {} }));
  out.noKey = await raw.postMessage(JSON.stringify({ kind: 'invoke', cmd: 'echo', args: {} }));
  out.refusedOp = await caught(b.operation('window:minimize'));
  out.refusedOp2 = await caught(b.operation('window:close'));
  await b.window.setTitle('Title from page');
  out.size = await b.window.innerSize();
  out.position = await b.window.outerPosition();
  out.badSize = await caught(b.window.setSize({ width: -5, height: 10 }));
  let resized = null, moved = null;
  await b.window.onResized((e) => { resized = e.payload; });
  await b.window.onMoved((e) => { moved = e.payload; });
  await b.window.setSize({ width: 900, height: 700 });
  await b.window.setPosition({ x: 40, y: 30 });
  for (let i = 0; i < 300 && (resized === null || moved === null); i++) await sleep(10);
  out.resized = resized;
  out.moved = moved;
  out.sizeAfter = await b.window.innerSize();
  const got = [];
  const unlisten = await b.listen('ping', (e) => got.push(e.payload));
  await b.invoke('emit_ping');
  for (let i = 0; i < 200 && got.length < 2; i++) await sleep(10);
  unlisten();
  await b.invoke('emit_ping');
  await sleep(100);
  out.pings = got;
  let big = null;
  await b.listen('big', (e) => { big = e.payload; });
  await b.invoke('emit_big');
  for (let i = 0; i < 200 && big === null; i++) await sleep(10);
  out.bigLength = big ? big.text.length : -1;
  const inline = document.createElement('script');
  inline.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(inline);
  await sleep(50);
  out.inlineRan = !!window.__inlineRan;
  out.evalBlocked = (() => { try { eval('1'); return false; } catch (e) { return true; } })();
  out.popup = window.open('varnel://localhost/index.html') === null;
  out.mainThreadOps = await b.invoke('main_thread_ops');
  out.threads = await b.invoke('threads');
  location.href = 'https://example.invalid/';
  await sleep(300);
  out.stayed = location.origin;
  await b.invoke('done', out);
}
main().catch((e) => b.invoke('done', { crashed: String(e) }));
)JS";

// What the second window's page reported (the dispatcher runs on the main loop, run_window_ops on
// a thread of its own).
std::atomic<bool> g_second_ready{false};
// Guards g_second_saw, which the dispatcher writes on the main loop while run_window_ops reads it
// on its own thread.
std::mutex g_second_mu;
Json g_second_saw;

// Written by the dispatcher and the set-up hook, and read by the test after run returns. mu guards
// commands and report.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> commands;
    Json report;
    bool setup_saw_main = false;
    bool setup_done = false;
    bool first_command_after_setup = false;
    std::shared_ptr<int> managed;
};

// Checks are collected rather than asserted, because this runs on a worker thread. The result is a
// JSON array of failed checks, and the test expects it to be empty.
std::string run_window_ops(const std::shared_ptr<AppHandle>& h) {
    std::vector<std::string> problems;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) problems.push_back(what);
    };
    std::mutex events_mu;
    std::vector<WindowEventKind> events;
    WindowSpec wdef;
    wdef.label = "detached-panel";  // a label the permission set grants event listening
    wdef.page = "index.html?view=second";
    wdef.title = "Second";
    wdef.width = 300;
    wdef.height = 200;
    wdef.min_width = 200;
    expect(h->create_window(wdef).ok(), "create");
    expect(h->window_exists("detached-panel"), "exists after create");
    auto again = h->create_window(wdef);
    // Creating a second window with the same label fails with this exact message.
    expect(!again.ok() && again.error() == "a window with label `detached-panel` already exists", "duplicate label refused");
    WindowSpec outside = wdef;
    outside.label = "outside";
    outside.page = "https://example.com/";
    // A page outside the application scheme is refused before any window is made, so the label is
    // not taken.
    expect(!h->create_window(outside).ok() && !h->window_exists("outside"), "outside page refused");
    outside.page = "missing.html";
    expect(!h->create_window(outside).ok(), "page outside the assets refused");
    h->on_window_event("detached-panel", [&](WindowEvent& e) {
        std::lock_guard lock(events_mu);
        events.push_back(e.kind);
    });
    expect(h->hide("detached-panel").ok(), "hide");
    expect(h->show("detached-panel").ok(), "show");
    expect(h->focus("detached-panel").ok(), "focus");
    expect(h->set_always_on_top("detached-panel", true).ok(), "always on top");
    expect(h->emit_to("detached-panel", "x", "{}").ok(), "emit_to an existing window");
    // Waits until the second window's page has registered its to-main listener. An event sent
    // earlier would have no listener to reach.
    varnel::testing::eventually([] { return g_second_ready.load(); });
    expect(g_second_ready, "the second window's page listens");
    // Per the check below, an event addressed to main is also delivered to the second window's
    // listener, which reports it through second_saw.
    expect(h->emit_to("main", "to-main", R"({"n":3})").ok(), "emit_to main");
    auto saw = [] {
        std::lock_guard lock(g_second_mu);
        return g_second_saw;
    };
    varnel::testing::eventually([&] { return !saw().is_null(); });
    expect(saw() == Json{{"n", 3}}, "an event addressed to main reaches the other window's listener");
    expect(!h->emit_to("nowhere", "x", "{}").ok(), "emit_to a missing window fails");
    expect(!h->emit("bad name", "{}").ok(), "bad event name refused");
    expect(!h->hide("nowhere").ok(), "hide of a missing window fails");
    expect(h->close("detached-panel").ok(), "close");
    // Closing completes on the main loop, so the window disappears only after a while.
    varnel::testing::eventually([&] { return !h->window_exists("detached-panel"); });
    expect(!h->window_exists("detached-panel"), "closed window is gone");
    {
        std::lock_guard lock(events_mu);
        expect(std::find(events.begin(), events.end(), WindowEventKind::CloseRequested) != events.end(),
               "close request delivered");
        // The handler records every event for the panel. CloseRequested must be among them and
        // Destroyed must be the last.
        expect(!events.empty() && events.back() == WindowEventKind::Destroyed, "destroyed delivered last");
    }
    return Json(problems).dump();
}

TEST(ShellWindow, BridgeWindowsAndEventsInARealWindow) {
    // Either an X11 or a Wayland display is enough to run.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
    const std::string script(kScript);
    const std::string page(kPage);
    auto page_br = brotli(page);
    auto script_br = brotli(script);
    const EmbeddedFile files[] = {
        {"/index.html", page_br, page.size()},
        {"/assets/test.js", script_br, script.size()},
    };
    // The policy's hash list is computed from the same text that is served as /assets/test.js.
    const std::string hash = script_hash(script);
    const std::string_view hashes[] = {hash};
    // An empty page table leaves only the hashes that apply to every page.
    const EmbeddedAssets assets{files, hashes, {}};
    auto ctx = generate_context(assets);
    ASSERT_TRUE(ctx) << ctx.error();

    Recorder rec;
    std::atomic<bool> finished{false};
    std::shared_ptr<AppHandle> keep;
    Builder builder;
    EXPECT_EQ(builder.invoke_key().size(), 20u);
    builder.setup([&](std::shared_ptr<AppHandle> h) -> ShellResult {
        // Confirms that the context's main window exists by the time the hook runs. The managed 42
        // is read back later by main_thread_ops.
        rec.setup_saw_main = h->window_exists("main");
        h->manage(std::make_shared<int>(42));
        // Kept beyond run so that calls made after the loop has ended can be checked below.
        keep = h;
        rec.setup_done = true;
        // Never hang the test run: give up after a minute.
        std::thread([h, &finished] {
            // 600 waits of 100 ms is one minute. Exit code 99 then makes the check for 7 fail
            // instead of leaving the test hanging.
            for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(100ms);
            if (!finished) h->exit(99);
        }).detach();
        return {};
    });
    builder.invoke_handler([&](std::shared_ptr<AppHandle> h, Invoke inv) {
        {
            std::lock_guard lock(rec.mu);
            // Set only on the first command, so it records whether the hook had finished before
            // any dispatch.
            if (rec.commands.empty()) rec.first_command_after_setup = rec.setup_done;
            rec.commands.push_back(inv.command + "@" + inv.window);
        }
        const auto& cmd = inv.command;
        if (cmd == "echo") {
            inv.responder->resolve(inv.args_json);
            // Only the first resolve reaches the page, so out.echo is the sent arguments.
            inv.responder->resolve("\"second answer is ignored\"");
        } else if (cmd == "fail") {
            inv.responder->reject("boom");
        } else if (cmd == "emit_ping") {
            // Emits from a worker thread: a broadcast with n 1, then one addressed to main with n
            // 2. The page expects exactly those two before it unlistens.
            std::thread([h, r = inv.responder] {
                (void)h->emit("ping", R"({"n":1})");
                (void)h->emit_to("main", "ping", R"({"n":2})");
                r->resolve("null");
            }).detach();
        } else if (cmd == "second_ready") {
            g_second_ready = true;
            inv.responder->resolve("null");
        } else if (cmd == "second_saw") {
            {
                std::lock_guard lock(g_second_mu);
                g_second_saw = Json::parse(inv.args_json);
            }
            inv.responder->resolve("null");
        } else if (cmd == "emit_big") {
            (void)h->emit("big", Json{{"text", std::string(100 * 1024, 'q')}}.dump());
            inv.responder->resolve("null");
        } else if (cmd == "main_thread_ops") {
            // On the main thread these run at once instead of waiting for the loop.
            const bool ok = h->window_exists("main") && h->set_always_on_top("main", true).ok() &&
                            h->set_always_on_top("main", false).ok() && h->state<int>() && *h->state<int>() == 42;
            inv.responder->resolve(ok ? "true" : "false");
        } else if (cmd == "threads") {
            // run_window_ops waits for replies that the dispatcher handles on the main loop.
            // Running it here would block that loop, so it runs on its own thread and resolves
            // from there.
            std::thread([h, r = inv.responder] { r->resolve(run_window_ops(h)); }).detach();
        } else if (cmd == "done") {
            {
                std::lock_guard lock(rec.mu);
                rec.report = Json::parse(inv.args_json);
            }
            inv.responder->resolve("null");
            // Exit code 7 becomes run's return value and tells a normal finish apart from the
            // watchdog's 99.
            std::thread([h] { h->exit(7); }).detach();
        } else {
            inv.responder->reject(command_not_found(cmd));
        }
    });
    // Blocks on this thread for the whole event loop until exit is called.
    auto code = builder.run(std::move(ctx).value());
    // Stops the watchdog so it does not call exit on a handle whose loop has ended.
    finished = true;
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(code.value(), 7);
    EXPECT_TRUE(rec.setup_saw_main);
    EXPECT_TRUE(rec.first_command_after_setup);

    const Json& r = rec.report;
    ASSERT_FALSE(r.contains("crashed")) << r.dump();
    EXPECT_EQ(r["echo"], (Json{{"a", 1}, {"s", "x\"y"}}));
    EXPECT_EQ(r["fail"], "boom");
    EXPECT_EQ(r["unknown"], "Command nope not found");
    EXPECT_EQ(r["noArgs"], Json::object());
    EXPECT_EQ(r["badArgs"], "invalid args for command echo: the arguments must be an object");
    // Raw postMessage replies put a leading 'e' before the error text. These refusals come from
    // the key check, not from the dispatcher.
    EXPECT_EQ(r["wrongKey"], "einvoke refused: invalid invoke key");
    EXPECT_EQ(r["noKey"], "einvoke refused: invalid invoke key");
    EXPECT_EQ(r["refusedOp"], "window:minimize not allowed");
    EXPECT_EQ(r["refusedOp2"], "window:close not allowed");
    EXPECT_GT(r["size"]["width"].get<double>(), 0);
    EXPECT_TRUE(r["position"].contains("x"));
    EXPECT_EQ(r["badSize"], "window:set_size: invalid argument `width`");
    EXPECT_EQ(r["resized"], Json::parse(R"({"width":900,"height":700})"));
    EXPECT_EQ(r["sizeAfter"], Json::parse(R"({"width":900,"height":700})"));
    EXPECT_EQ(r["moved"], Json::parse(R"({"x":40,"y":30})"));
    EXPECT_EQ(r["pings"], Json::parse(R"([{"n":1},{"n":2}])"));  // nothing after unlisten
    EXPECT_EQ(r["bigLength"], 100 * 1024);
    EXPECT_EQ(r["inlineRan"], false);
    EXPECT_EQ(r["evalBlocked"], true);
    EXPECT_EQ(r["popup"], true);
    EXPECT_EQ(r["mainThreadOps"], true);
    EXPECT_EQ(r["threads"], Json::array()) << r["threads"].dump();
    EXPECT_EQ(r["stayed"], "varnel://localhost");

    // The refused messages never reached the dispatcher.
    std::lock_guard lock(rec.mu);
    // Only echo and noArgs reach the dispatcher. The wrong-key, missing-key and array-args
    // messages are refused beforehand.
    EXPECT_EQ(std::count(rec.commands.begin(), rec.commands.end(), "echo@main"), 2);
    // After the loop has ended, calls fail instead of waiting for a loop that is gone.
    EXPECT_FALSE(keep->show("main").ok());
    EXPECT_FALSE(keep->emit("x", "{}").ok());
}

}  // namespace
}  // namespace varnel::shell
