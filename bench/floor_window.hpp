#pragma once
// The window a floor program opens: a bare web view at the real program's main-window size (both
// draw the same first frame), pages served from a "floor" scheme and messages taken through a "floor"
// handler, loading floor://localhost/index.html.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

struct FloorWindow {
    WebKitWebContext* context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

inline FloorWindow open_floor_window(WebKitURISchemeRequestCallback on_scheme_request, GCallback on_message) {
    FloorWindow w;
    w.context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(w.context, "floor", on_scheme_request, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "floor");
    g_signal_connect(content, "script-message-received::floor", on_message, nullptr);

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w.window), 1400, 800);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w.context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    w.view = WEBKIT_WEB_VIEW(view);
    gtk_container_add(GTK_CONTAINER(w.window), view);
    webkit_web_view_load_uri(w.view, "floor://localhost/index.html");
    gtk_widget_show_all(w.window);
    return w;
}

inline void close_floor_window(FloorWindow& w) {
    gtk_widget_destroy(w.window);
    g_object_unref(w.context);
}
