// The least a GTK + WebKitGTK program must do before a page can reach native code: one window with
// one web view, a custom scheme serving one small page, and a script-message handler. The page posts
// one message at once; when it arrives the program prints "first-command <CLOCK_MONOTONIC ns>" and
// exits. startup_bench runs it beside the real program as the floor of start-up.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "bench/floor_window.hpp"

namespace {

constexpr const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head><body>"
    "<script>window.webkit.messageHandlers.floor.postMessage('first');</script></body></html>";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
    g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    static bool seen = false;
    if (seen) return;
    seen = true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("first-command %lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
    std::fflush(stdout);
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "webkit_floor: cannot open the display\n");
        return 1;
    }
    FloorWindow w = open_floor_window(on_scheme_request, G_CALLBACK(on_message));
    gtk_main();
    close_floor_window(w);
    return 0;
}
