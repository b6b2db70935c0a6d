#pragma once
// Inside of the window shell (GTK 3 + WebKitGTK). Only the shell's own sources include this header.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/src/api.hpp"
#include "shell/src/context.hpp"
#include "shell/src/shell.hpp"

namespace varnel::shell::detail {

struct Window {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // Last geometry seen (logical pixels), to tell moves from resizes.
    int x = 0, y = 0, width = 0, height = 0;
    bool geometry_check_pending = false;
    // Where a hidden window stood, so that showing it again puts it back there.
    std::optional<std::pair<int, int>> hidden_at;
};

class Core : public std::enable_shared_from_this<Core> {
public:
    Core(AppContext context, std::string invoke_key, Dispatcher dispatcher, SetupHook setup);
    ~Core();

    // ---- any thread
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    // Runs `fn` on the main loop and waits for it; runs it at once when called on the main thread.
    ShellResult run_on_main(std::function<ShellResult()> fn);
    // Queues `fn` on the main loop without waiting; false once the shell has stopped.
    bool post(std::function<void()> fn);
    bool window_exists(std::string_view label) const;
    void set_window_handler(std::string_view label, std::function<void(WindowEvent&)> handler);
    ShellResult emit(std::optional<std::string> label, std::string_view event, std::string payload);
    void request_exit(int code);

    // ---- main thread
    ShellResult create_window(const WindowSpec& wdef);
    Window* find(std::string_view label);
    ShellResult show(std::string_view label);
    ShellResult hide(std::string_view label);
    ShellResult focus(std::string_view label);
    ShellResult set_always_on_top(std::string_view label, bool on_top);
    ShellResult close(std::string_view label);
    void exit_now(int code);

    // Whole run on the main thread: set-up, loop, teardown.
    Result<int, ShellError> run(std::shared_ptr<AppHandle> handle);

    const AppContext& context() const { return context_; }
    const std::string& invoke_key() const { return invoke_key_; }
    std::shared_ptr<AppHandle> handle() const { return handle_.lock(); }

    // Signal entry points (main thread).
    void on_script_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
    void on_scheme_request(WebKitURISchemeRequest* request);
    bool on_close_request(const std::string& label);
    void on_destroyed(const std::string& label);
    void on_configure(const std::string& label);
    void check_geometry(const std::string& label);
    void on_focus(const std::string& label);

private:
    struct PendingCall;
    bool start_web_context();
    void emit_on_main(const std::optional<std::string>& label, const std::string& event, const std::string& payload);
    bool deliver_window_event(const std::string& label, WindowEventKind kind);
    Result<std::string, std::string> run_operation(Window& w, const std::string& name, const std::string& args_json);
    void stop_accepting_calls();
    void first_idle();

    const AppContext context_;
    const std::string invoke_key_;
    const Dispatcher dispatcher_;
    const SetupHook setup_;
    const std::thread::id main_thread_;
    std::weak_ptr<AppHandle> handle_;

    // Main thread only.
    WebKitWebContext* web_context_ = nullptr;
    WebKitSettings* settings_ = nullptr;
    std::string bridge_script_;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    int exit_code_ = 0;
    bool loop_running_ = false;
    bool quit_requested_ = false;
    bool tearing_down_ = false;
    std::optional<ShellError> start_error_;

    // Shared between threads.
    mutable std::mutex mu_;
    bool stopped_ = false;
    std::set<std::string, std::less<>> labels_;
    std::map<std::string, std::shared_ptr<std::function<void(WindowEvent&)>>, std::less<>> handlers_;
    std::set<std::shared_ptr<PendingCall>> pending_;
};

#ifdef VARNEL_SHELL_TEST_HOOKS
// Test builds only: drives the scripted smoke sequence when VARNEL_SHELL_SELFTEST is set.
void maybe_start_selftest(Core& core);
// With VARNEL_SHELL_SELFTEST=first-command: the first invoke that reaches the dispatcher prints
// "first-command <CLOCK_MONOTONIC ns>" on standard output and ends the application; true when the
// invoke is taken (it is not dispatched).
bool selftest_first_command(Core& core);
// With VARNEL_SHELL_SELFTEST=remote: an invoke of "selftest_mark" from a page prints
// "selftest-mark <CLOCK_MONOTONIC ns> <args JSON>" on standard output at once, so a driver times what
// a page saw on the program's own clock; true when the invoke is taken (it is not dispatched).
bool selftest_mark(const std::string& command, const std::string& args_json);
// With VARNEL_SHELL_SELFTEST=remote and the event's name in VARNEL_SHELL_SELFTEST_EMITS (names
// separated by commas): prints "selftest-emit <CLOCK_MONOTONIC ns> <event>" as the core hands the
// event to the shell, from the emitting thread.
void selftest_emitted(std::string_view event);
#endif

}  // namespace varnel::shell::detail
