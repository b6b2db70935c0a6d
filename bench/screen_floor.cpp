// The least a GTK + WebKitGTK program does to bring the newest value from a socket to a page's DOM: a
// reader thread reads lines from a loopback TCP connection; the newest line takes one idle hop to the
// main loop and one script call that sets a table cell's text (one call at a time: lines that arrive
// meanwhile are skipped but the newest). A MutationObserver in the page posts the cell's
// new text to a script-message handler, which prints "mark <CLOCK_MONOTONIC ns> <text>". With
// "frame" as second argument the page sets the cell in its next display-frame callback instead
// (newest value wins), as the program's store does. tick_to_screen_bench runs it as the floor.
//   screen_floor <port> [dom|frame]
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "bench/floor_window.hpp"

namespace {

constexpr const char kPageHead[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head><body>"
    "<table><tbody><tr><td id=\"m\"></td></tr></tbody></table><script>";
constexpr const char kPageScript[] = R"JS(
const cell = document.getElementById('m');
const post = (t) => window.webkit.messageHandlers.floor.postMessage(t);
new MutationObserver(() => post(cell.textContent)).observe(cell, { subtree: true, childList: true, characterData: true });
let pending = null;
let frame = 0;
window.setMark = FRAME
  ? (t) => { pending = t; if (!frame) frame = requestAnimationFrame(() => { frame = 0; cell.textContent = pending; }); }
  : (t) => { cell.textContent = t; };
post('ready');
)JS";

std::string g_page;
WebKitWebView* g_view = nullptr;
int g_sock = -1;
bool g_ready_printed = false;

// The newest line read, handed from the reader thread to the main loop.
std::mutex g_mu;
std::string g_newest;
std::uint64_t g_newest_seq = 0;
std::atomic<bool> g_hop_queued{false};
// Main loop only: one script call at a time, each with the newest line.
bool g_in_flight = false;
std::uint64_t g_sent_seq = 0;

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(g_page.data(), static_cast<gssize>(g_page.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_page.size()), "text/html");
    g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    const long long at = monotonic_ns();
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    if (text && std::strcmp(text, "ready") == 0) {
        if (!g_ready_printed) std::printf("floor-ready\n");
        g_ready_printed = true;
    } else if (text) {
        std::printf("mark %lld %s\n", at, text);
    }
    std::fflush(stdout);
    g_free(text);
}

void send_newest();

void on_call_done(GObject* view, GAsyncResult* result, gpointer) {
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value) g_object_unref(value);
    g_in_flight = false;
    send_newest();
}

// One script call sets the cell to the newest line, unless one is under way (its end sends the line
// that is newest then): a page that falls behind skips lines rather than queueing them.
void send_newest() {
    if (g_in_flight) return;
    std::string line;
    {
        std::lock_guard lock(g_mu);
        if (g_newest_seq == g_sent_seq) return;
        g_sent_seq = g_newest_seq;
        line = g_newest;
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "t", "s", line.c_str());
    static const char kBody[] = "setMark(t); return null;";
    g_in_flight = true;
    webkit_web_view_call_async_javascript_function(g_view, kBody, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, on_call_done, nullptr);
}

gboolean hop(gpointer) {
    g_hop_queued = false;
    send_newest();
    return G_SOURCE_REMOVE;
}

gboolean quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// A bare blocking read; the newest whole line goes to the main loop through one idle source at the
// priority the program's shell posts with (one hop for all lines read while it waits).
void read_socket() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(g_sock, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        const std::size_t last = buffer.rfind('\n');
        if (last == std::string::npos) continue;
        const std::size_t before = last == 0 ? std::string::npos : buffer.rfind('\n', last - 1);
        const std::size_t from = before == std::string::npos ? 0 : before + 1;
        {
            std::lock_guard lock(g_mu);
            g_newest.assign(buffer, from, last - from);
            ++g_newest_seq;
        }
        buffer.erase(0, last + 1);
        if (!g_hop_queued.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, hop, nullptr, nullptr);
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, quit, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: screen_floor <port> [dom|frame]\n");
        return 2;
    }
    const bool frame = argc > 2 && std::strcmp(argv[2], "frame") == 0;
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "screen_floor: cannot open the display\n");
        return 1;
    }
    g_page = std::string(kPageHead) + "const FRAME = " + (frame ? "true" : "false") + ";" + kPageScript +
             "</script></body></html>";

    g_sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (g_sock < 0 || connect(g_sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "screen_floor: cannot connect to port %s\n", argv[1]);
        return 1;
    }
    const int one = 1;
    setsockopt(g_sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    FloorWindow w = open_floor_window(on_scheme_request, G_CALLBACK(on_message));
    g_view = w.view;

    std::thread reader(read_socket);
    gtk_main();
    shutdown(g_sock, SHUT_RDWR);
    reader.join();
    close(g_sock);
    close_floor_window(w);
    return 0;
}
