// Scripted self-test of the real window, compiled into test builds only (VARNEL_SHELL_TEST_HOOKS) and
// started by VARNEL_SHELL_SELFTEST. It drives the running application through its own page: the page
// loads from the embedded files under the policy, commands make the round trip through the bridge,
// a panel opens and hides, a screenshot is kept, and closing the main window ends the process.
#ifdef VARNEL_SHELL_TEST_HOOKS

#include <cairo.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "shell/src/gtk_shell.hpp"

namespace varnel::shell::detail {
namespace {

using Json = nlohmann::json;

// Waits for a condition inside a page; the body runs as an async function in the page's world.
constexpr const char* kPrelude = R"JS(
const wait = async (cond, what, ms = 30000) => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
};
const b = window.__VARNEL__;
if (!b) throw new Error('the page has no bridge object');
)JS";

class Driver {
public:
    explicit Driver(Core& core) : core_(core), started_(std::chrono::steady_clock::now()) {}

    void start() {
        say("started");
        timeout_ = g_timeout_add_seconds(
            90,
            [](gpointer self) -> gboolean {
                static_cast<Driver*>(self)->fail("the self-test took too long");
                return G_SOURCE_REMOVE;
            },
            this);
        wait_loaded("main", [this] { check_main_page(); });
    }

private:
    void say(const std::string& line) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
        std::printf("selftest: [%lld ms] %s\n", static_cast<long long>(ms), line.c_str());
        std::fflush(stdout);
    }

    void fail(const std::string& why) {
        if (done_) return;
        done_ = true;
        std::printf("selftest: FAILED: %s\n", why.c_str());
        std::fflush(stdout);
        core_.exit_now(3);
    }

    // Polls every 25 ms on the main loop until `cond` holds.
    void wait_until(std::function<bool()> cond, std::function<void()> then) {
        struct Poll {
            Driver* driver;
            std::function<bool()> cond;
            std::function<void()> then;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 25,
            [](gpointer p) -> gboolean {
                auto* poll = static_cast<Poll*>(p);
                if (poll->driver->done_) return G_SOURCE_REMOVE;
                if (!poll->cond()) return G_SOURCE_CONTINUE;
                poll->then();
                return G_SOURCE_REMOVE;
            },
            new Poll{this, std::move(cond), std::move(then)}, [](gpointer p) { delete static_cast<Poll*>(p); });
    }

    void wait_loaded(const std::string& label, std::function<void()> then) {
        wait_until(
            [this, label] {
                Window* w = core_.find(label);
                return w && !webkit_web_view_is_loading(w->view);
            },
            std::move(then));
    }

    // Runs `body` in the page of `label` and hands its result (as JSON) to `then`.
    void run_js(const std::string& label, const std::string& body, std::function<void(Json)> then) {
        Window* w = core_.find(label);
        if (!w) return fail("no window " + label);
        struct Call {
            Driver* driver;
            std::function<void(Json)> then;
        };
        const std::string code = std::string(kPrelude) + body;
        webkit_web_view_call_async_javascript_function(
            w->view, code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer p) {
                auto* call = static_cast<Call*>(p);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
                if (!value) {
                    call->driver->fail(std::string("script failed: ") + (error ? error->message : "?"));
                    if (error) g_error_free(error);
                } else {
                    Json json;
                    if (!jsc_value_is_undefined(value)) {
                        char* text = jsc_value_to_json(value, 0);
                        json = Json::parse(text ? text : "null", nullptr, false);
                        g_free(text);
                    }
                    g_object_unref(value);
                    if (!call->driver->done_) call->then(std::move(json));
                }
                delete call;
            },
            new Call{this, std::move(then)});
    }

    bool visible(const std::string& label) {
        Window* w = core_.find(label);
        return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
    }

    void check_main_page() {
        say("main page loaded");
        run_js("main", R"JS(
await wait(() => document.getElementById('version')?.textContent, 'the page to show the version');
const shown = document.getElementById('version').textContent;
const version = await b.invoke('get_version');
const script = document.createElement('script');
script.textContent = 'window.__inlineRan = true;';
document.head.appendChild(script);
await new Promise((r) => setTimeout(r, 50));
let refused = '';
try { await b.operation('window:minimize'); } catch (e) { refused = String(e); }
let unknown = '';
try { await b.invoke('no_such_command'); } catch (e) { unknown = String(e); }
const runs = Number(localStorage.getItem('varnel2-selftest-runs') || '0') + 1;
localStorage.setItem('varnel2-selftest-runs', String(runs));
window.__panelClosed = 0;
await b.listen('detached-panel-closed', () => { window.__panelClosed += 1; });
return { shown, version, inlineRan: !!window.__inlineRan, refused, unknown, origin: location.origin, runs };
)JS",
               [this](Json r) {
                   if (!r.is_object()) return fail("main page check gave no result");
                   if (r["shown"] != r["version"] || !r["version"].is_string())
                       return fail("the page shows " + r["shown"].dump() + " but get_version answers " +
                                   r["version"].dump());
                   if (r["inlineRan"] == true) return fail("an inline script ran despite the policy");
                   if (r["refused"] != "window:minimize not allowed")
                       return fail("an operation outside the permission set was not refused: " + r["refused"].dump());
                   if (r["unknown"] != "Command no_such_command not found")
                       return fail("unknown command answered " + r["unknown"].dump());
                   version_ = r["version"].get<std::string>();
                   say("command round trip ok, version " + version_ + ", origin " + r["origin"].dump());
                   say("local storage run " + r["runs"].dump());
                   wait_until(
                       [this] {
                           Window* w = core_.find("main");
                           const char* title = w ? gtk_window_get_title(w->window) : nullptr;
                           return title && std::string(title) == "varNel2 v" + version_;
                       },
                       [this] { open_panel(); });
               });
    }

    void open_panel() {
        say("window title set by the page");
        run_js("main", "return await b.invoke('open_detached_panel', { alwaysOnTop: false });", [this](Json) {
            if (!visible("detached-panel")) return fail("the panel did not open");
            wait_loaded("detached-panel", [this] {
                run_js("detached-panel",
                       "await wait(() => document.getElementById('version')?.textContent, 'the panel page');"
                       "return document.querySelector('main')?.dataset.view;",
                       [this](Json view) {
                           if (view != "detached") return fail("the panel shows view " + view.dump());
                           say("panel open with its page");
                           hide_panel();
                       });
            });
        });
    }

    void hide_panel() {
        run_js("main", "return await b.invoke('close_detached_panel');", [this](Json) {
            if (visible("detached-panel")) return fail("close_detached_panel left the panel shown");
            if (!core_.find("detached-panel")) return fail("close_detached_panel destroyed the panel");
            say("panel hidden by command");
            run_js("main", "return await b.invoke('open_detached_panel', { alwaysOnTop: true });", [this](Json) {
                if (!visible("detached-panel")) return fail("the panel did not show again");
                (void)core_.close("detached-panel");  // as the window's own close button does
                wait_until([this] { return !visible("detached-panel"); }, [this] {
                    if (!core_.find("detached-panel")) return fail("closing the panel destroyed it");
                    run_js("main", "await wait(() => window.__panelClosed > 0, 'detached-panel-closed');"
                                   "return window.__panelClosed;",
                           [this](Json n) {
                               if (n != 1) return fail("detached-panel-closed arrived " + n.dump() + " times");
                               say("panel hidden by its close button, event delivered");
                               screenshot();
                           });
                });
            });
        });
    }

    void screenshot() {
        Window* w = core_.find("main");
        if (!w) return fail("the main window is gone");
        webkit_web_view_get_snapshot(
            w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer p) {
                auto* self = static_cast<Driver*>(p);
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
                if (!surface) {
                    self->fail(std::string("snapshot failed: ") + (error ? error->message : "?"));
                    if (error) g_error_free(error);
                    return;
                }
                const char* dir = std::getenv("VARNEL_ARTIFACTS");
                const std::string path = std::string(dir && *dir ? dir : ".") + "/smoke-main-window.png";
                const auto status = cairo_surface_write_to_png(surface, path.c_str());
                cairo_surface_destroy(surface);
                if (status != CAIRO_STATUS_SUCCESS) return self->fail("cannot write " + path);
                self->say("screenshot saved to " + path);
                self->close_main();
            },
            this);
    }

    void close_main() {
        say("closing the main window");
        done_ = true;
        if (timeout_) g_source_remove(timeout_);
        timeout_ = 0;
        (void)core_.close("main");
    }

    Core& core_;
    std::chrono::steady_clock::time_point started_;
    std::string version_;
    guint timeout_ = 0;
    bool done_ = false;
};

}  // namespace

void maybe_start_selftest(Core& core) {
    const char* flag = std::getenv("VARNEL_SHELL_SELFTEST");
    if (!flag || !*flag) return;
    static Driver* driver = nullptr;  // lives until the process ends
    if (driver) return;
    driver = new Driver(core);
    driver->start();
}

}  // namespace varnel::shell::detail

#endif  // VARNEL_SHELL_TEST_HOOKS
