#pragma once
// A window shell without GTK for tests: it keeps windows by label, records every emitted event,
// every window operation and every exit request, can be told to fail chosen operations, and
// delivers window events (a close request, say) to the handlers the application installed.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/src/api.hpp"

namespace varnel::testing {

struct EmittedEvent {
    std::string event;
    std::string payload_json;
    std::optional<std::string> target;  // the window label for emit_to, none for every window
};

struct FakeWindow {
    shell::WindowSpec wdef;
    bool visible = true;  // a new window is shown at once
    bool always_on_top = false;
    int focus_count = 0;
    std::function<void(shell::WindowEvent&)> handler;
    int handlers_installed = 0;
};

class FakeShell : public shell::AppHandle {
public:
    // A shell whose window "main" already exists (as the application context creates it).
    static std::shared_ptr<FakeShell> with_main_window();

    shell::ShellResult emit(std::string_view event, std::string payload_json) override;
    shell::ShellResult emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
    bool window_exists(std::string_view label) override;
    shell::ShellResult create_window(const shell::WindowSpec& wdef) override;
    shell::ShellResult show(std::string_view label) override;
    shell::ShellResult hide(std::string_view label) override;
    shell::ShellResult focus(std::string_view label) override;
    shell::ShellResult set_always_on_top(std::string_view label, bool on_top) override;
    shell::ShellResult close(std::string_view label) override;
    void on_window_event(std::string_view label, std::function<void(shell::WindowEvent&)> handler) override;
    void exit(int code) override;

    // Makes every later call of the named operation ("emit", "create_window", "show", "hide",
    // "focus", "set_always_on_top", "close") fail with this text, until cleared.
    void fail(std::string op, std::string error_text);
    void clear_failures();

    // Delivers one event to the window's handler as the shell's event loop would; returns the event
    // after the handler ran (prevent_close tells whether the close was kept back). A close request
    // that is not prevented destroys the window.
    shell::WindowEvent deliver(std::string_view label, shell::WindowEventKind kind);

    // Snapshots, safe from any thread.
    std::vector<EmittedEvent> emitted() const;
    std::vector<std::string> ops() const;  // e.g. "create detached-panel", "show main", "focus main"
    std::vector<int> exit_codes() const;
    std::optional<FakeWindow> window(std::string_view label) const;
    void clear_records();

    // Waits until at least n exit requests were made or the time runs out.
    bool wait_exit(std::size_t n, std::chrono::milliseconds timeout);
    // Waits until at least n events of the name were emitted (events come from other threads); false
    // when the time runs out. The limit is generous: a passing test never comes near it.
    bool wait_events(std::string_view event, std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    shell::ShellResult op(std::string_view name, std::string_view label);
    template <class F>
    shell::ShellResult window_op(std::string_view name, std::string_view label, F&& change);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, FakeWindow, std::less<>> windows_;
    std::map<std::string, std::string, std::less<>> failures_;
    std::vector<EmittedEvent> emitted_;
    std::vector<std::string> ops_;
    std::vector<int> exit_codes_;
};

// Records the one answer of an invoke and lets a test wait for it.
class RecordingResponder : public shell::Responder {
public:
    void resolve(std::string json_value) override;
    void reject(std::string error_text) override;

    struct Answer {
        bool ok;
        std::string text;  // the JSON value, or the error text
    };
    // The first answer, waiting up to the timeout for it.
    std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<Answer> answer() const;
    int answer_count() const;

private:
    void record(bool ok, std::string text);
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Answer> first_;
    int count_ = 0;
};

// An invoke as the shell would hand it to the dispatcher, with a recording responder.
struct FakeInvoke {
    shell::Invoke invoke;
    std::shared_ptr<RecordingResponder> responder;
};
FakeInvoke make_invoke(std::string command, std::string args_json = "{}", std::string window = "main");

}  // namespace varnel::testing
