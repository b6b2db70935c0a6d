// Scripted self-test of the real window, compiled into test builds only (VARNEL_SHELL_TEST_HOOKS) and
// started by VARNEL_SHELL_SELFTEST (=remote: steps read from standard input; =first-command: the
// start-up benchmark's mode, see selftest_first_command). It drives the running application through
// its own page: the page loads from the embedded files under the policy, commands make the round trip
// through the bridge, a panel opens and hides, a screenshot is kept, and closing the main window ends
// the process.
#ifdef VARNEL_SHELL_TEST_HOOKS

#include <cairo.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/src/gtk_shell.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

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

// Runs `body` (after the prelude) in the page of `label`; `done` gets the result as JSON, or the error.
void eval_js(Core& core, const std::string& label, const std::string& body,
             std::function<void(bool ok, Json value, std::string error)> done) {
    // When no window has this label, `done` runs at once with the error, before eval_js returns,
    // rather than from the main loop.
    Window* w = core.find(label);
    if (!w) return done(false, Json(), "no window " + label);
    // Heap box that carries the callback through the C callback's user data; the completion lambda
    // deletes it after calling `done`, on success and failure alike.
    struct Call {
        std::function<void(bool, Json, std::string)> done;
    };
    // The prelude and the body are joined into a single function body, so the body can use `wait`
    // and `b` and may `await` and `return`.
    const std::string code = std::string(kPrelude) + body;
    // The null arguments pass no named arguments, no world name (the page's own world) and no
    // source URI, and cancellation is not possible.
    webkit_web_view_call_async_javascript_function(
        w->view, code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer p) {
            auto* call = static_cast<Call*>(p);
            GError* error = nullptr;
            // The result is the value of the async function once its promise settles; a thrown
            // error, such as the prelude's missing-bridge error or a timed-out wait, comes back as
            // `error` with its message.
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
            if (!value) {
                // "?" stands in for the message only if the call fails without filling in a
                // GError.
                const std::string why = error ? error->message : "?";
                if (error) g_error_free(error);
                call->done(false, Json(), why);
            } else {
                Json json;
                // A function that returns nothing gives `undefined`, which stays a null Json, so
                // callers such as the remote "js" op see null.
                if (!jsc_value_is_undefined(value)) {
                    char* text = jsc_value_to_json(value, 0);
                    // Parsing with exceptions turned off gives a discarded value instead of
                    // throwing if the text is not JSON; a null text from the engine is read as
                    // JSON null.
                    json = Json::parse(text ? text : "null", nullptr, false);
                    g_free(text);
                }
                g_object_unref(value);
                call->done(true, std::move(json), {});
            }
            delete call;
        },
        new Call{std::move(done)});
}

// The X display under the main window, with the pointer over it and the input focus on it, as a user
// who clicked into the window has it; none without X or a main window.
Display* focus_main(Core& core, int* origin_x = nullptr, int* origin_y = nullptr) {
    // Only the window labelled "main" is used; the panels are never focused this way.
    Window* w = core.find("main");
    if (!w) return nullptr;
    GdkDisplay* gd = gdk_display_get_default();
    // Under any non-X11 GDK backend this returns null, so every X-based step reports that it
    // cannot send events rather than crashing.
    if (!GDK_IS_X11_DISPLAY(gd)) return nullptr;
    Display* dpy = gdk_x11_display_get_xdisplay(gd);
    // The GdkWindow exists only after the widget is realized; before that there is no X window to
    // focus.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (!gw) return nullptr;
    // Presenting and focusing in GTK alone does not yet put the X input focus on the window, so
    // XSetInputFocus below does that directly, because XTest key events go to whichever window
    // holds the X focus.
    gtk_window_present(w->window);
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    int x = 0, y = 0;
    // The origin is in root-window coordinates and is what callers add their offsets to for XTest
    // pointer motion.
    gdk_window_get_origin(gw, &x, &y);
    if (origin_x) *origin_x = x;
    if (origin_y) *origin_y = y;
    XSetInputFocus(dpy, gdk_x11_window_get_xid(gw), RevertToParent, CurrentTime);
    return dpy;
}

// Nanoseconds on the steady clock; the remote "keys" op returns this number so the driver can time
// a key press against later marks.
std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The built-in scripted run: each step runs a check and, on success, starts the next from its
// continuation, in the order start, check_main_page, dismiss_sheet, cycle_layout, call_wrappers,
// check_settings, open_panel, hide_panel, open_locator, screenshot, close_main. Any failure prints
// FAILED and exits with code 3.
class Driver {
public:
    explicit Driver(Core& core) : core_(core), started_(std::chrono::steady_clock::now()) {}

    void start() {
        say("started");
        // A single 90-second limit covers the whole chain, because wait_until itself never gives
        // up; if it fires, fail ends the process.
        timeout_ = g_timeout_add_seconds(
            90,
            [](gpointer self) -> gboolean {
                static_cast<Driver*>(self)->fail("the self-test took too long");
                return G_SOURCE_REMOVE;
            },
            this);
        // Every later step hangs off this continuation, so nothing runs until the main view has
        // stopped loading.
        wait_loaded("main", [this] { check_main_page(); });
    }

private:
    void say(const std::string& line) {
        // The elapsed milliseconds are counted from construction, so each line shows how long the
        // run took to reach that point.
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
        std::printf("selftest: [%lld ms] %s\n", static_cast<long long>(ms), line.c_str());
        std::fflush(stdout);
    }

    void fail(const std::string& why) {
        // Only the first failure is reported and acted on; later ones, such as the timer firing
        // after a script error, are ignored.
        if (done_) return;
        done_ = true;
        std::printf("selftest: FAILED: %s\n", why.c_str());
        std::fflush(stdout);
        // Exit code 3 marks a failed self-test, 4 a vanished remote driver, and 0 the
        // first-command benchmark.
        core_.exit_now(3);
    }

    // Polls every 25 ms on the main loop until `cond` holds.
    void wait_until(std::function<bool()> cond, std::function<void()> then) {
        // Owned by the GLib source: the destroy notify passed below deletes it when the source is
        // removed, whether the condition held or the driver had finished.
        struct Poll {
            Driver* driver;
            std::function<bool()> cond;
            std::function<void()> then;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 25,
            [](gpointer p) -> gboolean {
                auto* poll = static_cast<Poll*>(p);
                // Once the run has finished or failed, pending polls stop without running their
                // continuations.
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
                // A window that does not exist yet counts as not loaded, so this also waits for
                // the window to be created.
                return w && !webkit_web_view_is_loading(w->view);
            },
            std::move(then));
    }

    // Runs `body` in the page of `label` and hands its result (as JSON) to `then`.
    void run_js(const std::string& label, const std::string& body, std::function<void(Json)> then) {
        eval_js(core_, label, body, [this, then = std::move(then)](bool ok, Json value, std::string error) {
            // A script error, including a page-side `wait` that timed out after its own 30 s,
            // fails the whole run.
            if (!ok) return fail("script failed: " + error);
            // A result that arrives after the run has ended is dropped.
            if (!done_) then(std::move(value));
        });
    }

    bool visible(const std::string& label) {
        Window* w = core_.find(label);
        // A window that was never created counts as not visible.
        return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
    }

    void check_main_page() {
        say("main page loaded");
        run_js("main", R"JS(
await wait(() => document.querySelector('.status-bar .version')?.textContent, 'the status bar to show the version');
await wait(() => document.querySelector('.hotkey-splash'), 'the hotkey sheet');
const shown = document.querySelector('.status-bar .version').textContent;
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
const cls = document.querySelector('.main').className;
const layout = cls.includes('compact') ? 'compact' : cls.includes('wide') ? 'wide' : 'standard';
window.__layoutAtStart = layout;
window.__panelClosed = 0;
await b.listen('detached-panel-closed', () => { window.__panelClosed += 1; });
window.__keys = [];
window.addEventListener('keydown', (e) => window.__keys.push({ key: e.key, trusted: e.isTrusted }), { capture: true });
return { shown, version, inlineRan: !!window.__inlineRan, refused, unknown, origin: location.origin, runs, layout };
)JS",
               [this](Json r) {
                   // A discarded parse result or a non-object answer means the script returned
                   // nothing usable.
                   if (!r.is_object()) return fail("main page check gave no result");
                   // The status bar must show exactly "v" followed by the version from
                   // get_version, e.g. "v1.2.3" for "1.2.3".
                   if (!r["version"].is_string() || r["shown"] != "v" + r["version"].get<std::string>())
                       return fail("the status bar shows " + r["shown"].dump() + " but get_version answers " +
                                   r["version"].dump());
                   // The page's policy must stop a script added inline at run time, so
                   // `__inlineRan` has to stay unset.
                   if (r["inlineRan"] == true) return fail("an inline script ran despite the policy");
                   // The exact refusal text from the bridge is compared, so any change to that
                   // message breaks this check.
                   if (r["refused"] != "window:minimize not allowed")
                       return fail("an operation outside the permission set was not refused: " + r["refused"].dump());
                   if (r["unknown"] != "Command no_such_command not found")
                       return fail("unknown command answered " + r["unknown"].dump());
                   version_ = r["version"].get<std::string>();
                   say("command round trip ok, version " + version_ + ", origin " + r["origin"].dump());
                   // The run counter lives in the page's local storage and grows by one per run,
                   // which shows whether storage persists between runs.
                   say("local storage run " + r["runs"].dump());
                   say("layout at start: " + r["layout"].get<std::string>());
                   // The page sets the window title from the version it received, so this polls
                   // the GTK title until it reads "varNel2 v" plus that version.
                   wait_until(
                       [this] {
                           Window* w = core_.find("main");
                           const char* title = w ? gtk_window_get_title(w->window) : nullptr;
                           return title && std::string(title) == "varNel2 v" + version_;
                       },
                       [this] {
                           say("window title set by the page");
                           dismiss_sheet();
                       });
               });
    }

    // A key press through the X server, as a user's keyboard makes it: the pointer over the window,
    // the input focus on it, then XTest's press and release.
    bool press_x_key(KeySym sym) {
        // The pointer is moved to 200,200 inside the window first, so it rests over the page as it
        // would for a user who has just clicked there.
        int x = 0, y = 0;
        Display* dpy = focus_main(core_, &x, &y);
        if (!dpy) return false;
        XTestFakeMotionEvent(dpy, -1, x + 200, y + 200, CurrentTime);
        const KeyCode code = XKeysymToKeycode(dpy, sym);
        // A keysym that has no key in the current keymap gives keycode 0; nothing is pressed then.
        if (code == 0) return false;
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        // XTest requests are buffered by Xlib; without the flush the press and release could wait
        // until some later request.
        XFlush(dpy);
        return true;
    }

    void dismiss_sheet() {
        // Space is only a key for the sheet to react to; the check is that it went away and that
        // the first key seen was trusted.
        if (!press_x_key(XK_space)) return fail("cannot send an X key event");
        run_js("main", R"JS(
await wait(() => !document.querySelector('.hotkey-splash'), 'the sheet to go after a key');
return window.__keys;
)JS",
               [this](Json keys) {
                   // The keydown listener from check_main_page recorded `isTrusted`; a key event
                   // the page synthesized itself would be untrusted and fail here.
                   if (!keys.is_array() || keys.empty() || keys[0]["trusted"] != true)
                       return fail("the sheet went without a trusted key event: " + keys.dump());
                   say("hotkey sheet dismissed by an X key event");
                   cycle_layout();
               });
    }

    void cycle_layout() {
        // The test relies on "m" moving to the next layout; the script then waits for the new
        // layout to be both stored and drawn, and to differ from the layout seen at start.
        if (!press_x_key(XK_m)) return fail("cannot send an X key event");
        run_js("main", R"JS(
await wait(() => localStorage.getItem('varnel2-layout'), 'the layout to be stored');
const drawn = () => {
  const cls = document.querySelector('.main').className;
  return cls.includes('compact') ? 'compact' : cls.includes('wide') ? 'wide' : 'standard';
};
await wait(() => drawn() !== window.__layoutAtStart && drawn() === localStorage.getItem('varnel2-layout'),
  'the next layout to be drawn and stored');
return drawn();
)JS",
               [this](Json layout) {
                   if (!layout.is_string()) return fail("no layout stored after m");
                   say("layout after m: " + layout.get<std::string>());
                   call_wrappers();
               });
    }

    // Every command wrapper that neither connects nor exits, against the real dispatcher: none may be
    // unknown to it or refused for its arguments.
    void call_wrappers() {
        // Each wrapper is called once. Errors other than an unknown command, invalid arguments or
        // a missing required argument are allowed, so calls that fail for want of a broker
        // connection still pass. toggleDebug is called twice so the debug state ends where it
        // began, and the save calls write back the values just read.
        run_js("main", R"JS(
const c = window.__VARNEL_UI__.commands;
const cfg = await c.getConfig();
const l2 = await c.getL2Settings();
const calls = {
  disconnectBroker: () => c.disconnectBroker(),
  switchAccount: () => c.switchAccount('SELFTEST'),
  getTradingState: () => c.getTradingState(),
  refresh: () => c.refresh(),
  placeOrder: () => c.placeOrder({ symbol: 'ABC', side: 'BUY', orderType: 'LIMIT', quantity: 1, price: 1.5, stopPrice: null, tif: 'DAY' }),
  placeMarket: () => c.placeOrder({ symbol: 'ABC', side: 'SELL', orderType: 'MARKET', quantity: 1, stopPrice: null, tif: 'DAY' }),
  cancelOrder: () => c.cancelOrder('1'),
  closeSymbolPosition: () => c.closeSymbolPosition('ABC', 0.5, null),
  searchSymbol: () => c.searchSymbol('ABC'),
  getSessionOrders: () => c.getSessionOrders(),
  getShortLocateDestinations: () => c.getShortLocateDestinations(),
  getShortLocateRequests: () => c.getShortLocateRequests(),
  requestShortLocate: () => c.requestShortLocate('ABC', 100.4, 'X'),
  acceptShortLocate: () => c.acceptShortLocate('1'),
  declineShortLocate: () => c.declineShortLocate('1'),
  diagLog: () => c.diagLog('self-test'),
  setL2Depth: () => c.setL2Depth(l2.depth),
  toggleDepthOn: () => c.toggleDepthOn(),
  toggleDepthOff: () => c.toggleDepthOff(),
  saveConfig: () => c.saveConfig(cfg),
  saveL2Settings: () => c.saveL2Settings({ remote: l2.remote, apiKey: l2.api_key, protocol: l2.protocol, quicUrl: l2.quic_url,
    tunnelQuicUrl: l2.tunnel_quic_url, tunnelIbkrHost: l2.tunnel_ibkr_host, brokerTunnel: l2.broker_tunnel,
    luldEnabled: l2.luld_enabled, marketDataSource: l2.market_data_source }),
  getHotkeys: () => c.getHotkeys(),
  saveHotkeys: async () => c.saveHotkeys(await c.getHotkeys()),
  getUiSettings: () => c.getUiSettings(),
  getOrderSettings: () => c.getOrderSettings(),
  saveOrderSettings: async () => c.saveOrderSettings(await c.getOrderSettings()),
  getVersion: () => c.getVersion(),
  openLocatorPanel: () => c.openLocatorPanel(false),
  closeLocatorPanel: () => c.closeLocatorPanel(),
  toggleDebug: () => c.toggleDebug(),
  toggleDebugBack: () => c.toggleDebug(),
};
const bad = [];
for (const [name, call] of Object.entries(calls)) {
  try { await call(); } catch (e) {
    const text = String(e);
    if (/not found|invalid args|missing required/i.test(text)) bad.push(name + ': ' + text);
  }
}
return { bad, count: Object.keys(calls).length };
)JS",
               [this](Json r) {
                   if (!r.is_object() || !r["bad"].is_array()) return fail("the wrapper calls gave no result");
                   // Every entry in `bad` is one wrapper whose command name or argument shape the
                   // dispatcher rejected.
                   if (!r["bad"].empty()) return fail("wrappers refused by the dispatcher: " + r["bad"].dump());
                   say("wrappers answered by the dispatcher: " + r["count"].dump());
                   check_settings();
               });
    }

    // Escape typed through the X server opens the settings; a stored password shows only as the mask.
    void check_settings() {
        // Escape opens the settings here and, in the step below, closes them again.
        if (!press_x_key(XK_Escape)) return fail("cannot send an X key event");
        run_js("main", R"JS(
await wait(() => document.querySelector('.settings-dialog .modal'), 'the settings dialog');
const field = document.querySelector('.settings-dialog .secret-field input');
return field ? field.value : null;
)JS",
               [this](Json value) {
                   // Only the presence of a string value is checked; the value itself is printed,
                   // so the log shows whether it is the mask.
                   if (!value.is_string()) return fail("the settings show no password field");
                   say("settings password field holds " + value.dump());
                   if (!press_x_key(XK_Escape)) return fail("cannot send an X key event");
                   // The panel steps start only after the dialog is gone from the page.
                   run_js("main", "await wait(() => !document.querySelector('.settings-dialog'), 'the dialog to close');",
                          [this](Json) { open_panel(); });
               });
    }

    void open_panel() {
        // The command is answered before the check below, so the panel window must already exist
        // and be shown by the time its reply arrives.
        run_js("main", "return await b.invoke('open_detached_panel', { alwaysOnTop: false });", [this](Json) {
            if (!visible("detached-panel")) return fail("the panel did not open");
            wait_loaded("detached-panel", [this] {
                run_js("detached-panel",
                       "await wait(() => document.querySelector('.detached-root .orders-panel'), 'the panel page');"
                       "return 'detached';",
                       [this](Json view) {
                           // The script returns the fixed text only once the orders panel is in
                           // the page, so any other value means the wrong page loaded.
                           if (view != "detached") return fail("the panel shows view " + view.dump());
                           say("panel open with its page");
                           hide_panel();
                       });
            });
        });
    }

    void hide_panel() {
        run_js("main", "return await b.invoke('close_detached_panel');", [this](Json) {
            // close_detached_panel must hide the panel without destroying it; the next two checks
            // tell those cases apart.
            if (visible("detached-panel")) return fail("close_detached_panel left the panel shown");
            if (!core_.find("detached-panel")) return fail("close_detached_panel destroyed the panel");
            say("panel hidden by command");
            // Reopening with alwaysOnTop true also exercises the other value of that option.
            run_js("main", "return await b.invoke('open_detached_panel', { alwaysOnTop: true });", [this](Json) {
                if (!visible("detached-panel")) return fail("the panel did not show again");
                (void)core_.close("detached-panel");  // as the window's own close button does
                wait_until([this] { return !visible("detached-panel"); }, [this] {
                    if (!core_.find("detached-panel")) return fail("closing the panel destroyed it");
                    // The listener was registered in check_main_page, before the command hide
                    // above; a count of exactly 1 therefore means that hide sent no event and the
                    // close button sent one.
                    run_js("main", "await wait(() => window.__panelClosed > 0, 'detached-panel-closed');"
                                   "return window.__panelClosed;",
                           [this](Json n) {
                               if (n != 1) return fail("detached-panel-closed arrived " + n.dump() + " times");
                               say("panel hidden by its close button, event delivered");
                               open_locator();
                           });
                });
            });
        });
    }

    void open_locator() {
        run_js("main", "return await b.invoke('open_locator_panel', { alwaysOnTop: false });", [this](Json) {
            if (!visible("locator-panel")) return fail("the locator panel did not open");
            wait_loaded("locator-panel", [this] {
                run_js("locator-panel",
                       "await wait(() => document.querySelector('.locator-root .input-sym'), 'the locator page');"
                       "return document.querySelector('.locator-root .btn-request').textContent;",
                       [this](Json button) {
                           // The button's text must be exactly "Request" with no surrounding
                           // whitespace.
                           if (button != "Request") return fail("the locator panel shows " + button.dump());
                           say("locator panel open with its view");
                           // The reply of close_locator_panel is not checked; the screenshot
                           // follows once it has arrived.
                           run_js("main", "return await b.invoke('close_locator_panel');", [this](Json) { screenshot(); });
                       });
            });
        });
    }

    void screenshot() {
        Window* w = core_.find("main");
        if (!w) return fail("the main window is gone");
        // Captures the visible part of the main page; the Driver pointer is the user data, since
        // the driver is never deleted.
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
                // With VARNEL_ARTIFACTS unset or empty the file goes to the working directory,
                // e.g. "./smoke-main-window.png".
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
        // done_ is set first so pending polls and script continuations stop, and the 90-second
        // timer is removed so it cannot report a failure after success.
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

// The self-test driven from outside: a test program that also plays the broker sends one JSON request
// per line on standard input and reads one "selftest-reply {...}" line per request on standard output,
// so the steps that need the broker's side can interleave with the ones in the window. Requests:
//   {"id":N,"op":"js","window":"main","body":"..."}          a script in a page; its result
//   {"id":N,"op":"keys","keys":["Shift_L","1"],"hold_ms":M}    X key presses in order, held M ms, released
//                                                            in reverse; the value is the monotonic time
//                                                            (ns) just before the last press
//   {"id":N,"op":"click","window":"main","x":X,"y":Y}         an X button-1 click at page coordinates
//   {"id":N,"op":"shot","path":"..."}                        a PNG of the main window's page
//   {"id":N,"op":"close"}                                    closes the main window
// End of input ends the program: it never outlives its driver.
class Remote {
public:
    // Runs the requests it is sent and writes one reply line for each; it keeps no state of its
    // own besides the core, and requests may overlap because key releases and snapshots reply
    // later from the main loop.
    explicit Remote(Core& core) : core_(core) {}

    void start() {
        // File descriptor 0 is standard input.
        GIOChannel* in = g_io_channel_unix_new(0);
        // A null encoding makes the channel read raw bytes, so lines are not checked as UTF-8.
        g_io_channel_set_encoding(in, nullptr, nullptr);
        g_io_add_watch(
            in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
            [](GIOChannel* ch, GIOCondition, gpointer self) -> gboolean {
                return static_cast<Remote*>(self)->on_input(ch) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            this);
        // Ready once the main page has loaded.
        g_timeout_add(25, [](gpointer self) -> gboolean {
            auto* r = static_cast<Remote*>(self);
            Window* w = r->core_.find("main");
            if (!w || webkit_web_view_is_loading(w->view)) return G_SOURCE_CONTINUE;
            std::printf("selftest-ready\n");
            std::fflush(stdout);
            return G_SOURCE_REMOVE;
        }, this);
    }

private:
    // Returning false removes the input watch; that happens only after the exit has been
    // requested.
    bool on_input(GIOChannel* ch) {
        for (;;) {
            gchar* line = nullptr;
            gsize len = 0;
            GError* error = nullptr;
            // The returned line keeps its line terminator; JSON parsing ignores the trailing
            // whitespace.
            const GIOStatus st = g_io_channel_read_line(ch, &line, &len, nullptr, &error);
            if (error) g_error_free(error);
            if (st == G_IO_STATUS_NORMAL && line) {
                std::string text(line, len);
                g_free(line);
                // A malformed line parses to a discarded value, which handle answers with "not a
                // request" and a null id.
                handle(Json::parse(text, nullptr, false));
                // More whole lines may already be buffered.
                if (g_io_channel_get_buffer_condition(ch) & G_IO_IN) continue;
                return true;
            }
            g_free(line);
            // AGAIN means no whole line yet; end of file or an error means the driver has gone.
            if (st == G_IO_STATUS_AGAIN) return true;
            std::printf("selftest: driver gone, exiting\n");
            std::fflush(stdout);
            // Exit code 4 means the driver closed standard input.
            core_.exit_now(4);
            return false;
        }
    }

    static void reply(const Json& id, bool ok, const Json& value, const std::string& error = {}) {
        // The id is echoed as given, of any JSON type, or null when the request carried none.
        Json r{{"id", id}, {"ok", ok}};
        if (ok) r["value"] = value;
        else r["error"] = error;
        std::printf("selftest-reply %s\n", r.dump().c_str());
        std::fflush(stdout);
    }

    void handle(const Json& req) {
        if (!req.is_object() || !req.contains("op")) return reply(nullptr, false, nullptr, "not a request");
        // value() falls back to its default when a key is missing; a key that is present with the
        // wrong type makes nlohmann throw.
        const Json id = req.value("id", Json());
        const std::string op = req.value("op", "");
        if (op == "js") {
            eval_js(core_, req.value("window", "main"), req.value("body", ""),
                    [id](bool ok, Json value, std::string error) { reply(id, ok, value, error); });
        } else if (op == "keys") {
            keys(id, req.value("keys", std::vector<std::string>{}), req.value("hold_ms", 0));
        } else if (op == "click") {
            click(id, req.value("x", 0.0), req.value("y", 0.0));
        } else if (op == "shot") {
            shot(id, req.value("path", ""));
        } else if (op == "close") {
            // The reply is written before the close so the driver gets it before the process ends.
            reply(id, true, nullptr);
            (void)core_.close("main");
        } else {
            reply(id, false, nullptr, "unknown op " + op);
        }
    }

    // Resolves every key name before pressing any, so an unknown name presses nothing. For keys
    // ["Shift_L","1"] with hold_ms 50: Shift_L goes down, the time is taken, "1" goes down, and
    // after 50 ms "1" and then Shift_L go up and the reply carries that time.
    void keys(const Json& id, const std::vector<std::string>& names, int hold_ms) {
        std::vector<KeyCode> codes;
        int x = 0, y = 0;
        Display* dpy = focus_main(core_, &x, &y);
        if (!dpy) return reply(id, false, nullptr, "no X display or main window");
        for (const auto& n : names) {
            const KeySym sym = XStringToKeysym(n.c_str());
            // Names are X keysym names as XStringToKeysym reads them; an unknown name gives
            // NoSymbol and is reported.
            const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
            if (code == 0) return reply(id, false, nullptr, "no key for " + n);
            codes.push_back(code);
        }
        if (codes.empty()) return reply(id, false, nullptr, "no keys");
        XTestFakeMotionEvent(dpy, -1, x + 200, y + 200, CurrentTime);
        std::int64_t pressed = 0;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            // The timestamp is taken just before the last press, the one that completes a chord
            // such as Shift+1.
            if (i + 1 == codes.size()) pressed = monotonic_ns();
            XTestFakeKeyEvent(dpy, codes[i], True, CurrentTime);
        }
        XFlush(dpy);
        struct Release {
            Display* dpy;
            std::vector<KeyCode> codes;
            Json id;
            std::int64_t pressed;
        };
        auto* r = new Release{dpy, std::move(codes), id, pressed};
        // A negative hold is treated as 0; the release runs from the main loop, so the page gets
        // events between press and release.
        g_timeout_add(static_cast<guint>(std::max(0, hold_ms)), [](gpointer p) -> gboolean {
            auto* rel = static_cast<Release*>(p);
            // Releases go in reverse order, so modifiers stay down until the key they modify is
            // up.
            for (auto it = rel->codes.rbegin(); it != rel->codes.rend(); ++it) XTestFakeKeyEvent(rel->dpy, *it, False, CurrentTime);
            XFlush(rel->dpy);
            reply(rel->id, true, rel->pressed);
            delete rel;
            return G_SOURCE_REMOVE;
        }, r);
    }

    // x and y are page coordinates; the view's offset inside the window and the window's screen
    // origin are added, then truncated. E.g. origin (100,50), view at (0,30), page (10.7,20.2)
    // gives screen (110,100).
    void click(const Json& id, double px, double py) {
        Window* w = core_.find("main");
        int x = 0, y = 0;
        Display* dpy = focus_main(core_, &x, &y);
        if (!dpy || !w) return reply(id, false, nullptr, "no X display or main window");
        int vx = 0, vy = 0;
        gtk_widget_translate_coordinates(GTK_WIDGET(w->view), GTK_WIDGET(w->window), 0, 0, &vx, &vy);
        XTestFakeMotionEvent(dpy, -1, x + vx + static_cast<int>(px), y + vy + static_cast<int>(py), CurrentTime);
        XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        XFlush(dpy);
        // The reply goes out as soon as the X events are flushed, before the page has necessarily
        // handled the click.
        reply(id, true, nullptr);
    }

    void shot(const Json& id, const std::string& path) {
        Window* w = core_.find("main");
        if (!w) return reply(id, false, nullptr, "the main window is gone");
        struct Shot {
            Json id;
            std::string path;
        };
        // The Shot box carries the id and path to the callback, which deletes it on every outcome.
        webkit_web_view_get_snapshot(
            w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer p) {
                auto* s = static_cast<Shot*>(p);
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
                if (!surface) {
                    reply(s->id, false, nullptr, std::string("snapshot failed: ") + (error ? error->message : "?"));
                    if (error) g_error_free(error);
                } else {
                    const auto status = cairo_surface_write_to_png(surface, s->path.c_str());
                    cairo_surface_destroy(surface);
                    if (status != CAIRO_STATUS_SUCCESS) reply(s->id, false, nullptr, "cannot write " + s->path);
                    else reply(s->id, true, s->path);
                }
                delete s;
            },
            new Shot{id, path});
    }

    Core& core_;
};

}  // namespace

namespace {
bool first_command_mode() {
    // The environment is read once on the first call and kept for the life of the process.
    static const bool on = [] {
        const char* flag = std::getenv("VARNEL_SHELL_SELFTEST");
        return flag && std::string_view(flag) == "first-command";
    }();
    return on;
}
}  // namespace

// In first-command mode, the first command to reach the shell prints its monotonic time in
// nanoseconds and ends the process with code 0; true means the command is taken over here.
bool selftest_first_command(Core& core) {
    if (!first_command_mode()) return false;
    static bool seen = false;
    if (!seen) {
        seen = true;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Seconds and nanoseconds combine into one count: tv_sec 12 and tv_nsec 345 print
        // "first-command 12000000345".
        std::printf("first-command %lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
        std::fflush(stdout);
        core.exit_now(0);
    }
    // Later calls, which may come before the exit has finished, are still claimed but print
    // nothing.
    return true;
}

// Only in remote mode, and only for the command named selftest_mark, prints a timestamped line
// with the raw argument JSON and returns true; every other command returns false.
bool selftest_mark(const std::string& command, const std::string& args_json) {
    static const bool remote = [] {
        const char* flag = std::getenv("VARNEL_SHELL_SELFTEST");
        return flag && std::string_view(flag) == "remote";
    }();
    if (!remote || command != "selftest_mark") return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("selftest-mark %lld %s\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec,
                args_json.c_str());
    std::fflush(stdout);
    return true;
}

void selftest_emitted(std::string_view event) {
    // ",name,name," (appends: GCC 12 misreads "," + string as an overlapping copy).
    static const std::string traced = [] {
        const char* flag = std::getenv("VARNEL_SHELL_SELFTEST");
        const char* names = std::getenv("VARNEL_SHELL_SELFTEST_EMITS");
        std::string list;
        // The list only applies in remote mode; otherwise it stays empty and every event returns
        // at once.
        if (flag && names && std::string_view(flag) == "remote") list.append(1, ',').append(names).append(1, ',');
        return list;
    }();
    if (traced.empty()) return;
    std::string name;
    // Wrapping the name in commas makes the search match whole entries only: with EMITS
    // "order,quote" the list is ",order,quote,", so "quote" matches but "quo" does not.
    name.append(1, ',').append(event).append(1, ',');
    if (traced.find(name) == std::string::npos) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The event is printed by size and pointer, because a string_view need not end in a null byte.
    std::printf("selftest-emit %lld %.*s\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec,
                static_cast<int>(event.size()), event.data());
    std::fflush(stdout);
}

void maybe_start_selftest(Core& core) {
    const char* flag = std::getenv("VARNEL_SHELL_SELFTEST");
    // An unset or empty flag, or first-command mode, starts nothing; that mode works only through
    // selftest_first_command.
    if (!flag || !*flag || first_command_mode()) return;
    static bool started = false;  // the driver lives until the process ends
    if (started) return;
    // The guard makes repeated calls start at most one driver.
    started = true;
    // "remote" gets the stdin-driven Remote; any other non-empty value, not only a recognised one,
    // runs the scripted Driver.
    if (std::string_view(flag) == "remote") {
        (new Remote(core))->start();
        return;
    }
    (new Driver(core))->start();
}

}  // namespace varnel::shell::detail

#endif  // VARNEL_SHELL_TEST_HOOKS
