/*
 * Runs the application's windows on GTK and WebKitGTK: Core owns the windows, the shared web
 * context and the bridge between pages and the application. A page posts through the script
 * channel; on_script_message checks the message, hands commands to the dispatcher with a
 * BridgeResponder, and runs permitted shell operations itself. Other threads reach the main loop
 * through post and run_on_main, which refuse work once stop_accepting_calls has run. Files are
 * served from the embedded assets through the custom scheme, with a policy header per page.
 * Builder creates the Core and its Handle, and Core::run drives the loop and tears down after it.
 */
#include "shell/src/gtk_shell.hpp"

#include <libsoup/soup.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "shell/src/bridge.hpp"
#include "shell/src/z85.hpp"

namespace varnel::shell {
namespace detail {
namespace {

// ---------------------------------------------------------------- posting to the main loop

// An idle source attached to the default context is always dispatched by the thread that runs the
// loop. (g_main_context_invoke_full would run the function on the calling thread whenever that
// thread can acquire the context, e.g. before the loop starts or after it ends.)
void attach_idle(std::function<void()> fn) {
    // The source takes ownership of the heap copy; the destroy notify deletes it whether the
    // callback ran or the source was destroyed without running.
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // One-shot: the source is removed after a single call.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    // After attach the context holds its own reference, so dropping ours keeps the source alive
    // until it fires.
    g_source_unref(source);
}

// Carried as user data of a window's signals: the core and the window's label.
struct WindowRef {
    Core* core;
    std::string label;
    ReloadLimiter reloads{};  // used by the window's own reference only
};

// GTK sizes and positions are logical pixels. Multiplying by this integer factor gives the
// device-pixel values pages see, and dividing converts page values back.
double scale_of(GtkWindow* w) { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w))); }

// ---------------------------------------------------------------- answers to the page

void finish_reply(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& text) {
    // Sends the tagged text as a JavaScript string. It releases the reply and context references
    // taken by the BridgeResponder constructor, so it runs once per reply, on the main thread.
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(ctx, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
}

// Answers one page message exactly once, from any thread; the WebKit objects are only touched on
// the main loop. Dropped unanswered, it rejects the page's promise rather than leaving it pending.
class BridgeResponder final : public Responder {
public:
    // Takes its own references on the reply and the JavaScript context. core_ keeps the Core alive
    // for an answer that arrives after the window is gone.
    BridgeResponder(std::shared_ptr<Core> core, WebKitScriptMessageReply* reply, JSCContext* ctx)
        : core_(std::move(core)), reply_(webkit_script_message_reply_ref(reply)),
          ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
    // If resolve or reject already ran, this does nothing. Otherwise the page gets an error rather
    // than a promise that never settles.
    ~BridgeResponder() override { answer('e', "the command ended without an answer"); }

    void resolve(std::string json_value) override { answer('o', std::move(json_value)); }
    void reject(std::string error_text) override { answer('e', std::move(error_text)); }

private:
    void answer(char tag, std::string text) {
        // exchange lets the first answer win across threads; a later resolve, reject or the
        // destructor does nothing.
        if (answered_.exchange(true)) return;
        // The leading 'o' or 'e' is what the page script splits on, as in "o{...}" for a value or
        // "e<text>" for an error.
        text.insert(text.begin(), tag);
        auto* reply = reply_;
        auto* ctx = ctx_;
        // On the main thread the reply finishes at once. Elsewhere the finishing call is posted to
        // the loop, with the text moved into the closure.
        if (core_->on_main_thread()) {
            finish_reply(reply, ctx, text);
        } else if (!core_->post([reply, ctx, text = std::move(text)] { finish_reply(reply, ctx, text); })) {
            // The loop has ended; the page is going away with the process.
        }
    }

    std::shared_ptr<Core> core_;
    WebKitScriptMessageReply* reply_;
    JSCContext* ctx_;
    std::atomic<bool> answered_{false};
};

// ---------------------------------------------------------------- signal trampolines

gboolean on_script_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    ref->core->on_script_message(ref->label, value, reply);
    // TRUE tells WebKit the message was taken and will be answered through the reply.
    return TRUE;
}

gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    // TRUE keeps GTK from closing the window; that happens when a handler set prevent_close.
    return ref->core->on_close_request(ref->label) ? TRUE : FALSE;
}

void on_destroy_cb(GtkWidget*, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    ref->core->on_destroyed(ref->label);
}

gboolean on_configure_cb(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    ref->core->on_configure(ref->label);
    // FALSE lets GTK's own handler run and apply the new geometry, which on_configure relies on.
    return FALSE;
}

gboolean on_focus_cb(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    ref->core->on_focus(ref->label);
    // FALSE lets focus handling go on as usual.
    return FALSE;
}

// Only our own pages may load; new windows, other origins and downloads are refused.
gboolean on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    switch (type) {
    // Covers every navigation, including the first load of a window's URL; only URIs that pass
    // is_app_uri go ahead.
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_app_uri(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            spdlog::warn("window {}: refused navigation to {}", ref->label, uri ? uri : "(none)");
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        spdlog::warn("window {}: refused to open a new window", ref->label);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // A response WebKit cannot display would become a download, so it is ignored.
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_ignore(decision);  // would be a download
            return TRUE;
        }
        // Displayable responses go on to WebKit's default handling.
        return FALSE;
    }
    default:
        return FALSE;
    }
}

// Returning null creates no new view, so requests to open another window open nothing.
GtkWidget* on_create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request_cb(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Every permission request the page makes is denied.
    webkit_permission_request_deny(request);
    return TRUE;
}

// Drops from outside the application (files above all) are refused; drags inside a page still work.
gboolean on_drag_motion_cb(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    // A drag whose source widget belongs to this process gets normal handling.
    if (gtk_drag_get_source_widget(context) != nullptr) return FALSE;
    // An empty action set reports that no drop is possible here.
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
}

gboolean on_drag_drop_cb(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    if (gtk_drag_get_source_widget(context) != nullptr) return FALSE;
    spdlog::warn("window {}: refused a drop from outside the application", static_cast<WindowRef*>(data)->label);
    // Ends the drop as failed, without asking the source to delete its data.
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
}

gboolean on_web_process_terminated_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                      gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    // A page that crashes its process at once would otherwise reload in a tight loop.
    if (!ref->reloads.allow(ReloadLimiter::Clock::now())) {
        spdlog::error("window {}: the web process ended again (reason {}); showing an error page", ref->label,
                      static_cast<int>(reason));
        const std::string html(crash_page_html());
        // The about:blank base keeps the crash page outside kOrigin, so the bridge script, which
        // is limited to kOrigin, is not injected into it.
        webkit_web_view_load_html(view, html.c_str(), "about:blank");
        return TRUE;
    }
    spdlog::error("window {}: the web process ended (reason {}); reloading the page", ref->label,
                  static_cast<int>(reason));
    webkit_web_view_reload(view);
    return TRUE;
}

void on_download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Every download is cancelled as soon as it starts, whatever started it.
    webkit_download_cancel(download);
}

void on_js_finished_cb(GObject* object, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    // The result is released at once. A failed delivery, such as one to a page still loading, is
    // only logged at debug level.
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        spdlog::debug("event delivery failed: {}", error->message);
        g_error_free(error);
    }
}

void on_scheme_request_cb(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Core*>(data)->on_scheme_request(request);
}

void respond(WebKitURISchemeRequest* request, guint status, const char* reason, std::string_view type,
             std::string body, const std::string& policy) {
    // The body moves into a heap string owned by the GBytes, so the stream reads it after this
    // returns without another copy.
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, reason);
    const std::string mime(type);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Text types get an explicit UTF-8 charset; other types keep the bare type.
    const bool text = mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
    soup_message_headers_replace(headers, "Content-Type", text ? (mime + "; charset=utf-8").c_str() : mime.c_str());
    // nosniff keeps the engine from treating the body as any type other than the one sent.
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
    // Callers pass a policy only for HTML, so other files get no policy header.
    if (!policy.empty()) soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// The JSON number text nlohmann writes for a double.
std::string json_number(double v) { return nlohmann::json(v).dump(); }

// The default window icon, 256 x 256 RGBA, drawn at start rather than stored.
void install_default_icon() {
    constexpr int kSize = 256;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
    cairo_t* cr = cairo_create(surface);
    const double r = 40, m = 8, e = kSize - m;
    // Four quarter arcs, clockwise from the top right corner, trace the square's outline between 8
    // and 248.
    cairo_new_sub_path(cr);
    cairo_arc(cr, e - r, m + r, r, -G_PI / 2, 0);
    cairo_arc(cr, e - r, e - r, r, 0, G_PI / 2);
    cairo_arc(cr, m + r, e - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, m + r, m + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.08, 0.09, 0.11);
    cairo_fill(cr);
    cairo_set_line_width(cr, 26);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, 62, 70);
    cairo_line_to(cr, 128, 190);
    cairo_line_to(cr, 194, 70);
    cairo_set_source_rgb(cr, 0.30, 0.78, 0.47);
    cairo_stroke(cr);
    cairo_destroy(cr);
    GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, kSize, kSize);
    cairo_surface_destroy(surface);
    // If the conversion fails, the toolkit's own default icon stays.
    if (icon) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
}

}  // namespace

// ---------------------------------------------------------------- Core: any thread

struct Core::PendingCall {
    // Guards done and result. fn is set before the call is queued and is read only by the idle
    // callback.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ShellResult result;
    std::function<ShellResult()> fn;

    bool is_done() {
        std::lock_guard lock(mu);
        return done;
    }
    // The first completion wins: either the main loop's result or the shutdown error from
    // stop_accepting_calls, never both.
    void complete(ShellResult r) {
        {
            std::lock_guard lock(mu);
            if (done) return;
            done = true;
            result = std::move(r);
        }
        // Notifies after leaving the lock, so the woken waiter can take it at once.
        cv.notify_all();
    }
};

// Records the constructing thread as main_thread_. Builder::run constructs the Core on the thread
// that then calls Core::run and gtk_main.
Core::Core(AppContext context, std::string invoke_key, Dispatcher dispatcher, SetupHook setup)
    : context_(std::move(context)), invoke_key_(std::move(invoke_key)), dispatcher_(std::move(dispatcher)),
      setup_(std::move(setup)), main_thread_(std::this_thread::get_id()) {}

Core::~Core() = default;

// Runs fn on the main loop and blocks the caller until a result exists. On the main thread it runs
// inline, because waiting there would stop the loop from ever running it. pending_ lets
// stop_accepting_calls answer every waiting caller with an error, so no thread waits on a loop
// that has ended.
ShellResult Core::run_on_main(std::function<ShellResult()> fn) {
    if (on_main_thread()) return fn();
    auto call = std::make_shared<PendingCall>();
    call->fn = std::move(fn);
    {
        std::lock_guard lock(mu_);
        if (stopped_) return Err{ShellError("the application is shutting down")};
        pending_.insert(call);
    }
    // Once the shell has stopped, a call still queued is already answered and must not run.
    attach_idle([call] {
        // complete rechecks done under its own lock, so even when shutdown races this line only
        // one result is stored.
        if (!call->is_done()) call->complete(call->fn());
    });
    ShellResult result;
    {
        std::unique_lock lock(call->mu);
        // The predicate covers spurious wake-ups and a completion that landed before the wait
        // began.
        call->cv.wait(lock, [&] { return call->done; });
        result = call->result;
    }
    std::lock_guard lock(mu_);
    // After shutdown the set has been swapped out, and this erase finds nothing.
    pending_.erase(call);
    return result;
}

// Queues fn for the main loop without waiting. Returns false once stop_accepting_calls has run.
bool Core::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return false;
    }
    attach_idle(std::move(fn));
    return true;
}

// Sets stopped_ and takes the pending calls under the lock, then completes them outside it with a
// shutdown error, which releases their waiting threads.
void Core::stop_accepting_calls() {
    std::set<std::shared_ptr<PendingCall>> pending;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        pending.swap(pending_);
    }
    for (const auto& call : pending) call->complete(Err{ShellError("the application is shutting down")});
}

// labels_ mirrors the keys of windows_ under mu_, so other threads can ask without touching
// windows_, which only the main thread uses.
bool Core::window_exists(std::string_view label) const {
    std::lock_guard lock(mu_);
    return labels_.contains(label);
}

// Replaces any earlier handler for the label, and may be set before the window exists. Storing a
// shared_ptr lets deliver_window_event copy the handler and call it outside the lock.
void Core::set_window_handler(std::string_view label, std::function<void(WindowEvent&)> handler) {
    std::lock_guard lock(mu_);
    handlers_[std::string(label)] = std::make_shared<std::function<void(WindowEvent&)>>(std::move(handler));
}

// Checks the name, the UTF-8 of the payload and the target's existence, then broadcasts on the
// main loop. The payload's JSON is not checked here; the page script logs and drops a payload it
// cannot parse.
ShellResult Core::emit(std::optional<std::string> label, std::string_view event, std::string payload) {
#ifdef VARNEL_SHELL_TEST_HOOKS
    selftest_emitted(event);
#endif
    if (!is_valid_event_name(event)) return Err{ShellError("invalid event name `") + std::string(event) + "`"};
    if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr))
        return Err{ShellError("the payload of event ") + std::string(event) + " is not valid UTF-8"};
    {
        std::lock_guard lock(mu_);
        if (stopped_) return Err{ShellError("the application is shutting down")};
        if (label && !labels_.contains(*label)) return Err{ShellError("window `") + *label + "` not found"};
    }
    // An event addressed to a window reaches the listeners of every window: the pages listen to an
    // event name from any target, so a panel follows what the core sends to "main". Only a window's
    // own resize and move notifications (emit_on_main with its label) stay with it.
    if (on_main_thread()) {
        // The label served only for the existence check above; delivery goes to every window.
        emit_on_main(std::nullopt, std::string(event), payload);
        return {};
    }
    // shared_from_this keeps the Core alive until the posted delivery runs.
    if (!post([self = shared_from_this(), event = std::string(event), payload = std::move(payload)] {
            self->emit_on_main(std::nullopt, event, payload);
        }))
        return Err{ShellError("the application is shutting down")};
    return {};
}

// On the main thread the exit happens at once. Elsewhere it is posted, and once the shell is
// stopping the request is only logged.
void Core::request_exit(int code) {
    if (on_main_thread()) {
        exit_now(code);
        return;
    }
    if (!post([self = shared_from_this(), code] { self->exit_now(code); }))
        spdlog::debug("exit({}) requested while the shell is already stopping", code);
}

// ---------------------------------------------------------------- Core: main thread

void Core::exit_now(int code) {
    // Before the loop runs, only the flags are set, and run then skips gtk_main. gtk_main_quit is
    // called only while the loop runs.
    exit_code_ = code;
    quit_requested_ = true;
    if (loop_running_) {
        loop_running_ = false;
        gtk_main_quit();
    }
}

// Creates the one web context every view shares, with persistent data and cache under the user's
// data and cache directories. It registers kScheme, served by on_scheme_request, as secure and
// CORS-enabled, and sets the view settings. The bridge script is rendered once here with the
// invoke key.
bool Core::start_web_context() {
    const std::string data_dir = std::string(g_get_user_data_dir()) + "/varnel2/webview";
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/varnel2/webview";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (!web_context_) return false;
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request_cb, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Marking the scheme secure makes its pages count as a secure context, as the header's
    // https-like origin expects.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started_cb), nullptr);

    settings_ = webkit_settings_new();
    // Developer tools, script-opened windows, file-URL access, modal dialogs and swipe navigation
    // are all off. Console output reaches stdout only when VARNEL_DEBUG is set.
    g_object_set(settings_, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
                 "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
                 "allow-modal-dialogs", FALSE, "enable-back-forward-navigation-gestures", FALSE,
                 "enable-write-console-messages-to-stdout", std::getenv("VARNEL_DEBUG") != nullptr, nullptr);
    bridge_script_ = bridge_script(invoke_key_);
    return true;
}

// Checks the spec, builds the GTK window and a web view carrying the bridge script and message
// channel, connects the signals, publishes the label and loads the page. Main thread only; other
// threads reach it through Handle::create_window and run_on_main.
ShellResult Core::create_window(const WindowSpec& wdef) {
    if (wdef.label.empty()) return Err{ShellError("a window needs a label")};
    if (windows_.contains(wdef.label))
        return Err{ShellError("a window with label `") + wdef.label + "` already exists"};
    auto url = app_page_url(wdef.page);
    if (!url) return Err{std::move(url).error()};
    auto path = app_page_path(wdef.page);
    // The page must exist among the served files, not just be well formed.
    if (!context_.assets.find(*path))
        return Err{ShellError("`") + wdef.page + "` is not an application page"};
    if (!(wdef.width > 0 && wdef.height > 0)) return Err{ShellError("a window needs a positive size")};

    auto w = std::make_unique<Window>();
    w->label = wdef.label;
    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w->window, wdef.title.c_str());
    gtk_window_set_default_size(w->window, window_extent(wdef.width), window_extent(wdef.height));
    gtk_window_set_resizable(w->window, wdef.resizable);
    gtk_window_set_keep_above(w->window, wdef.always_on_top);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge (and with it the invoke key) goes only into our own pages.
    const std::string pattern = std::string(kOrigin) + "/*";
    // Null-terminated list of the URL patterns the user script may enter.
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string channel(kMessageChannel);
    // Registered with reply, so postMessage in the page returns a promise that BridgeResponder
    // settles.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr);
    // This signal gets its own WindowRef, deleted by the closure's destroy notify, separate from
    // the window's.
    g_signal_connect_data(content, ("script-message-with-reply-received::" + channel).c_str(),
                          G_CALLBACK(on_script_message_cb), new WindowRef{this, wdef.label},
                          [](gpointer p, GClosure*) { delete static_cast<WindowRef*>(p); }, GConnectFlags(0));

    // Later windows share the web process of the first: a panel opens without starting a process.
    WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
    // A related view takes the web context of the first view, so only the first view names
    // web_context_ directly.
    w->view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                     "user-content-manager", content, "settings", settings_, nullptr))
                      : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                     "user-content-manager", content, "settings", settings_, nullptr));
    // The view holds its own reference to the content manager.
    g_object_unref(content);
    // The minimum is set on the view, so the window cannot shrink below it, as with 800 x 400 for
    // the main window; -1 leaves that side free.
    if (wdef.min_width || wdef.min_height)
        gtk_widget_set_size_request(GTK_WIDGET(w->view), wdef.min_width ? window_extent(*wdef.min_width) : -1,
                                    wdef.min_height ? window_extent(*wdef.min_height) : -1);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    // One reference object per window, freed with the window.
    auto* ref = new WindowRef{this, wdef.label};
    // Tying the WindowRef to the window object frees it with the window.
    g_object_set_data_full(G_OBJECT(w->window), "varnel-window", ref,
                           [](gpointer p) { delete static_cast<WindowRef*>(p); });
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_cb), ref);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy_cb), ref);
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure_cb), ref);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_cb), ref);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy_cb), ref);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create_cb), ref);
    g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request_cb), ref);
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion_cb), ref);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop_cb), ref);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated_cb), ref);

    auto* view = w->view;
    auto* window = w->window;
    // windows_ owns the Window through its unique_ptr, so the raw view and window pointers taken
    // above stay valid.
    windows_.emplace(wdef.label, std::move(w));
    {
        std::lock_guard lock(mu_);
        // Published under mu_, so emit and window_exists on other threads see the window from here
        // on.
        labels_.insert(wdef.label);
    }
    // The load goes through on_decide_policy_cb and is served by on_scheme_request.
    webkit_web_view_load_uri(view, url->c_str());
    gtk_widget_show_all(GTK_WIDGET(window));
    // The placement at creation is the base for resize and move notifications (a window mapped
    // where and as large as asked may never get a configure event of its own).
    Window* created = find(wdef.label);
    gtk_window_get_position(window, &created->x, &created->y);
    gtk_window_get_size(window, &created->width, &created->height);
    return {};
}

Window* Core::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

namespace {
ShellError no_window(std::string_view label) { return ShellError("window `") + std::string(label) + "` not found"; }
}  // namespace

// Moves the window back to the position hide recorded, then forgets it. Showing a visible window
// does nothing.
ShellResult Core::show(std::string_view label) {
    Window* w = find(label);
    if (!w) return Err{no_window(label)};
    if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) {
        gtk_widget_show(GTK_WIDGET(w->window));
        if (w->hidden_at) gtk_window_move(w->window, w->hidden_at->first, w->hidden_at->second);
        w->hidden_at.reset();
    }
    return {};
}

// Records the position for show to restore; hiding an already hidden window keeps the first
// record.
ShellResult Core::hide(std::string_view label) {
    Window* w = find(label);
    if (!w) return Err{no_window(label)};
    if (gtk_widget_get_visible(GTK_WIDGET(w->window))) {
        int x = 0, y = 0;
        gtk_window_get_position(w->window, &x, &y);
        w->hidden_at = std::make_pair(x, y);
        gtk_widget_hide(GTK_WIDGET(w->window));
    }
    return {};
}

ShellResult Core::focus(std::string_view label) {
    Window* w = find(label);
    if (!w) return Err{no_window(label)};
    // gtk_window_present shows, raises and focuses the window.
    gtk_window_present(w->window);
    return {};
}

ShellResult Core::set_always_on_top(std::string_view label, bool on_top) {
    Window* w = find(label);
    if (!w) return Err{no_window(label)};
    gtk_window_set_keep_above(w->window, on_top);
    return {};
}

ShellResult Core::close(std::string_view label) {
    Window* w = find(label);
    if (!w) return Err{no_window(label)};
    gtk_window_close(w->window);  // goes through the close request like the window's own button
    return {};
}

// Copies the handler under mu_ and calls it outside the lock, so the handler may call back into
// the Core. A thrown std::exception is logged and counts as no prevent_close. The return value
// matters only for CloseRequested.
bool Core::deliver_window_event(const std::string& label, WindowEventKind kind) {
    std::shared_ptr<std::function<void(WindowEvent&)>> handler;
    {
        std::lock_guard lock(mu_);
        auto it = handlers_.find(label);
        if (it != handlers_.end()) handler = it->second;
    }
    WindowEvent event{kind, label, false};
    if (handler && *handler) {
        try {
            (*handler)(event);
        } catch (const std::exception& e) {
            spdlog::error("window {}: event handler failed: {}", label, e.what());
        }
    }
    return event.prevent_close;
}

bool Core::on_close_request(const std::string& label) {
    // During teardown the close goes ahead without asking the handler.
    if (tearing_down_) return false;
    return deliver_window_event(label, WindowEventKind::CloseRequested);
}

// The Destroyed event is skipped during teardown, when run destroys the windows itself. The label
// and handler go before the Window, so other threads stop seeing the window first.
void Core::on_destroyed(const std::string& label) {
    if (!tearing_down_) deliver_window_event(label, WindowEventKind::Destroyed);
    {
        std::lock_guard lock(mu_);
        labels_.erase(label);
        handlers_.erase(label);
    }
    windows_.erase(label);
    // With no window left nothing can ask the application to exit any more.
    if (windows_.empty() && !tearing_down_ && !quit_requested_) exit_now(0);
}

// configure-event can fire many times in a burst; geometry_check_pending folds them into one idle
// check.
void Core::on_configure(const std::string& label) {
    Window* w = find(label);
    if (!w || tearing_down_ || w->geometry_check_pending) return;
    // GTK takes the new geometry in its own handler, which runs after this one: look once it has.
    w->geometry_check_pending = true;
    post([self = shared_from_this(), label] { self->check_geometry(label); });
}

// Compares the current geometry with the last recorded one and stores the new values.
// window:resized and window:moved go only to this window's page, in device pixels: 700 x 400
// logical at scale 2 is sent as width 1400 and height 800.
void Core::check_geometry(const std::string& label) {
    Window* w = find(label);
    if (!w || tearing_down_) return;
    w->geometry_check_pending = false;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w->window, &x, &y);
    gtk_window_get_size(w->window, &width, &height);
    const bool moved = x != w->x || y != w->y;
    const bool resized = width != w->width || height != w->height;
    w->x = x, w->y = y, w->width = width, w->height = height;
    const double scale = scale_of(w->window);
    if (resized) {
        emit_on_main(label, std::string(kResizedEvent),
                     "{\"width\":" + json_number(std::round(width * scale)) +
                         ",\"height\":" + json_number(std::round(height * scale)) + "}");
        // The application's handler hears of the resize after the page's event has been sent.
        deliver_window_event(label, WindowEventKind::Resized);
    }
    if (moved) {
        emit_on_main(label, std::string(kMovedEvent),
                     "{\"x\":" + json_number(std::round(x * scale)) + ",\"y\":" + json_number(std::round(y * scale)) +
                         "}");
        deliver_window_event(label, WindowEventKind::Moved);
    }
}

void Core::on_focus(const std::string& label) {
    if (!tearing_down_) deliver_window_event(label, WindowEventKind::Focused);
}

// Builds one GVariant dictionary that WebKit passes as the named arguments `event` and `payload`
// of the emit body. With a label the event goes to that window only; otherwise it goes to every
// window.
void Core::emit_on_main(const std::optional<std::string>& label, const std::string& event,
                        const std::string& payload) {
    if (tearing_down_) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // ref_sink takes the floating builder result, so the same value can go to each view and be
    // released once at the end.
    GVariant* args = g_variant_ref_sink(g_variant_builder_end(&builder));
    const std::string_view body = emit_function_body();
    auto deliver = [&](Window& w) {
        // No cancellable is passed; on_js_finished_cb only releases the result and logs failures.
        webkit_web_view_call_async_javascript_function(w.view, body.data(), static_cast<gssize>(body.size()), args,
                                                       nullptr, nullptr, nullptr, on_js_finished_cb, nullptr);
    };
    if (label) {
        if (Window* w = find(*label)) deliver(*w);
    } else {
        for (auto& [name, w] : windows_) deliver(*w);
    }
    g_variant_unref(args);
}

// Every path answers the page through the responder: a refusal here, the dispatcher's answer or
// the operation's result. If nothing answers, the responder's destructor rejects the call.
void Core::on_script_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto responder = std::make_shared<BridgeResponder>(shared_from_this(), reply, jsc_value_get_context(value));
    Window* w = find(label);
    // A message from a window already removed, or one that arrives during teardown, is refused.
    if (!w || tearing_down_) {
        responder->reject("invoke refused: the window is closed");
        return;
    }
    if (!jsc_value_is_string(value)) {
        responder->reject("invoke refused: malformed message");
        return;
    }
    char* text = jsc_value_to_string(value);
    // The view's current URI, not anything the message claims, decides in check_message whether
    // the page is ours.
    const char* uri = webkit_web_view_get_uri(w->view);
    auto request = check_message(text ? text : "", invoke_key_, uri ? uri : "");
    // Freed only after check_message, whose BridgeRequest holds its own strings.
    g_free(text);
    if (!request) {
        spdlog::warn("window {}: {}", label, request.error());
        responder->reject(std::move(request).error());
        return;
    }
    if (request->kind == BridgeRequest::Kind::Invoke) {
        // handle_ is weak. When the handle is gone, or no dispatcher was set, the command is
        // answered as unknown.
        auto handle = handle_.lock();
        if (!handle || !dispatcher_) {
            responder->reject(command_not_found(request->name));
            return;
        }
#ifdef VARNEL_SHELL_TEST_HOOKS
        if (selftest_first_command(*this) || selftest_mark(request->name, request->args_json)) {
            responder->resolve("null");
            return;
        }
#endif
        // The dispatcher receives the responder and may answer later, from any thread.
        Invoke invoke{std::move(request->name), std::move(request->args_json), label, responder};
        try {
            dispatcher_(std::move(handle), std::move(invoke));
        } catch (const std::exception& e) {
            // An exception escaping the dispatcher rejects the page's call with its message.
            responder->reject(e.what());
        }
        return;
    }
    // Operations must be in the permission set for this window's label. true is passed because
    // check_message has already confirmed the page URI.
    if (!context_.permissions.allows(request->name, label, true)) {
        spdlog::warn("window {}: refused shell operation {}", label, request->name);
        responder->reject(request->name + " not allowed");
        return;
    }
    auto result = run_operation(*w, request->name, request->args_json);
    if (result) {
        responder->resolve(std::move(result).value());
    } else {
        responder->reject(std::move(result).error());
    }
}

Result<std::string, std::string> Core::run_operation(Window& w, const std::string& name,
                                                     const std::string& args_json) {
    // check_message makes args_json an object. number() accepts only finite JSON numbers. Page
    // sizes and positions are device pixels, divided by the scale before clamping: set_size 1400 x
    // 800 at scale 2 resizes the window to 700 x 400.
    const auto args = nlohmann::json::parse(args_json, nullptr, false);
    const auto number = [&](const char* key) -> std::optional<double> {
        auto it = args.find(key);
        if (it == args.end() || !it->is_number()) return std::nullopt;
        const double v = it->get<double>();
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    };
    const auto bad = [&](const char* key) { return Err{name + ": invalid argument `" + key + "`"}; };
    const double scale = scale_of(w.window);

    // listen and unlisten only check the event name. The page script keeps its own listener table,
    // and events go to every window anyway.
    if (name == op::kListen || name == op::kUnlisten) {
        auto it = args.find("event");
        if (it == args.end() || !it->is_string() || !is_valid_event_name(it->get_ref<const std::string&>()))
            return bad("event");
        return std::string("null");
    }
    if (name == op::kSetTitle) {
        auto it = args.find("title");
        if (it == args.end() || !it->is_string()) return bad("title");
        gtk_window_set_title(w.window, it->get_ref<const std::string&>().c_str());
        return std::string("null");
    }
    if (name == op::kInnerSize) {
        int width = 0, height = 0;
        gtk_window_get_size(w.window, &width, &height);
        return "{\"width\":" + json_number(std::round(width * scale)) +
               ",\"height\":" + json_number(std::round(height * scale)) + "}";
    }
    if (name == op::kOuterPosition) {
        int x = 0, y = 0;
        gtk_window_get_position(w.window, &x, &y);
        return "{\"x\":" + json_number(std::round(x * scale)) + ",\"y\":" + json_number(std::round(y * scale)) + "}";
    }
    if (name == op::kSetSize) {
        const auto width = number("width"), height = number("height");
        // Zero or negative sizes are refused here, before window_extent could raise them to 1.
        if (!width || *width <= 0) return bad("width");
        if (!height || *height <= 0) return bad("height");
        gtk_window_resize(w.window, window_extent(*width / scale), window_extent(*height / scale));
        return std::string("null");
    }
    if (name == op::kSetPosition) {
        const auto x = number("x"), y = number("y");
        if (!x) return bad("x");
        if (!y) return bad("y");
        gtk_window_move(w.window, window_coordinate(*x / scale), window_coordinate(*y / scale));
        return std::string("null");
    }
    if (name == op::kSetAlwaysOnTop) {
        auto it = args.find("alwaysOnTop");
        if (it == args.end() || !it->is_boolean()) return bad("alwaysOnTop");
        gtk_window_set_keep_above(w.window, it->get<bool>());
        return std::string("null");
    }
    // A permitted name with no branch here is refused like an unpermitted one.
    return Err{name + " not allowed"};
}

// Serves the embedded files for kScheme. Only GET and HEAD on an application URI are served, and
// "/" maps to /index.html. Unknown paths get 404 and a file that fails to unpack gets 500. HTML
// also gets page_policy for its path as its Content-Security-Policy.
void Core::on_scheme_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!uri || !is_app_uri(uri)) {
        respond(request, 404, "Not Found", "text/plain", "Not Found", {});
        return;
    }
    // A request with no method is served like a GET.
    if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        respond(request, 405, "Method Not Allowed", "text/plain", "Method Not Allowed", {});
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedFile* file = context_.assets.find(path);
    if (!file) {
        respond(request, 404, "Not Found", "text/plain", "Not Found", {});
        return;
    }
    // An unpack failure is logged in full, but the page sees only a bare 500.
    auto body = unpack(*file);
    if (!body) {
        spdlog::error("{}", body.error());
        respond(request, 500, "Internal Server Error", "text/plain", "Internal Server Error", {});
        return;
    }
    const auto type = content_type_for(path);
    respond(request, 200, "OK", type, std::move(body).value(),
            type == "text/html" ? page_policy(context_, path) : std::string());
}

// Runs as the first idle callback inside gtk_main. It creates the start windows in order, then
// calls the setup hook with the handle. Any failure stores start_error_ and exits with code 1,
// which run turns into an error result.
void Core::first_idle() {
    for (const auto& wdef : context_.windows) {
        if (auto r = create_window(wdef); !r) {
            start_error_ = "cannot create window " + wdef.label + ": " + r.error();
            exit_now(1);
            return;
        }
    }
    if (setup_) {
        auto handle = handle_.lock();
        ShellResult r = handle ? setup_(handle) : ShellResult(Err{ShellError("no application handle")});
        if (!r) {
            start_error_ = "set-up failed: " + r.error();
            exit_now(1);
            return;
        }
    }
#ifdef VARNEL_SHELL_TEST_HOOKS
    maybe_start_selftest(*this);
#endif
}

// Sets up the web context and icon, queues first_idle and enters the loop. Afterwards it first
// stops accepting calls, which releases waiting threads. It then sets tearing_down_, so destroy
// handlers skip events and exits, destroys every window and releases the settings and context.
Result<int, ShellError> Core::run(std::shared_ptr<AppHandle> handle) {
    handle_ = handle;
    if (!start_web_context()) return Err{ShellError("cannot create the web context")};
    install_default_icon();
    attach_idle([this] { first_idle(); });
    // If an exit was already requested, the loop is not entered, since gtk_main_quit ran with no
    // loop to end.
    if (!quit_requested_) {
        loop_running_ = true;
        gtk_main();
        loop_running_ = false;
    }
    stop_accepting_calls();
    tearing_down_ = true;
    std::vector<GtkWidget*> open;
    // The widgets are collected first because destroying one runs on_destroyed, which erases it
    // from windows_.
    for (const auto& [label, w] : windows_) open.push_back(GTK_WIDGET(w->window));
    for (GtkWidget* window : open) gtk_widget_destroy(window);
    windows_.clear();
    if (settings_) g_object_unref(settings_);
    settings_ = nullptr;
    if (web_context_) g_object_unref(web_context_);
    web_context_ = nullptr;
    // A start-up failure takes precedence over the exit code.
    if (start_error_) return Err{*start_error_};
    return exit_code_;
}

// ---------------------------------------------------------------- the application handle

namespace {

// The AppHandle given to the application. emit and window_exists run directly on any thread.
// Window changes go through run_on_main and block until the main loop has made them, and exit is
// posted.
class Handle final : public AppHandle {
public:
    explicit Handle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    ShellResult emit(std::string_view event, std::string payload_json) override {
        return core_->emit(std::nullopt, event, std::move(payload_json));
    }
    ShellResult emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
        return core_->emit(std::string(label), event, std::move(payload_json));
    }
    bool window_exists(std::string_view label) override { return core_->window_exists(label); }
    ShellResult create_window(const WindowSpec& wdef) override {
        // The Core is captured by raw pointer; core_ in this handle keeps it alive.
        return core_->run_on_main([core = core_.get(), &wdef] { return core->create_window(wdef); });
    }
    ShellResult show(std::string_view label) override {
        return core_->run_on_main([core = core_.get(), label] { return core->show(label); });
    }
    ShellResult hide(std::string_view label) override {
        return core_->run_on_main([core = core_.get(), label] { return core->hide(label); });
    }
    ShellResult focus(std::string_view label) override {
        return core_->run_on_main([core = core_.get(), label] { return core->focus(label); });
    }
    ShellResult set_always_on_top(std::string_view label, bool on_top) override {
        return core_->run_on_main(
            [core = core_.get(), label, on_top] { return core->set_always_on_top(label, on_top); });
    }
    ShellResult close(std::string_view label) override {
        return core_->run_on_main([core = core_.get(), label] { return core->close(label); });
    }
    void on_window_event(std::string_view label, std::function<void(WindowEvent&)> handler) override {
        core_->set_window_handler(label, std::move(handler));
    }
    void exit(int code) override { core_->request_exit(code); }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------- Builder

struct Builder::State {
    // The key is drawn when the Builder is made; a failure is kept and returned by run.
    Result<std::string, ShellError> key = draw_invoke_key();
    SetupHook setup;
    Dispatcher dispatcher;
    // Set by the first run, so a Builder runs the shell at most once.
    bool used = false;
};

Builder::Builder() : state_(std::make_unique<State>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::setup(SetupHook hook) {
    state_->setup = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(Dispatcher dispatcher) {
    state_->dispatcher = std::move(dispatcher);
    return *this;
}

const std::string& Builder::invoke_key() const {
    static const std::string none;
    // An empty string when drawing the key failed.
    return state_->key ? state_->key.value() : none;
}

Result<int, ShellError> Builder::run(AppContext context) {
    if (!state_->key) return Err{state_->key.error()};
    if (state_->used) return Err{ShellError("the shell has already run")};
    state_->used = true;
    // GTK is initialised only after the key and reuse checks, and before any GTK object is made.
    if (!gtk_init_check(nullptr, nullptr)) return Err{ShellError("cannot open the display")};
    auto core = std::make_shared<detail::Core>(std::move(context), state_->key.value(), std::move(state_->dispatcher),
                                               std::move(state_->setup));
    // The handle holds the Core strongly, while the Core keeps the handle only weakly in handle_,
    // so neither keeps the other alive.
    std::shared_ptr<AppHandle> handle = std::make_shared<detail::Handle>(core);
    return core->run(std::move(handle));
}

}  // namespace varnel::shell
