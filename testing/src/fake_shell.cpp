/*
 * One mutex guards the windows by label, the scripted failures by operation name, and the logs of
 * emitted events, operation strings and exit codes. Every AppHandle call that can fail goes
 * through op, which logs the call before it checks for a scripted failure, so failed calls still
 * show in ops(). Emits and exits notify the condition variable that wait_events and wait_exit
 * block on. RecordingResponder keeps only the first answer but counts all of them, so a test can
 * tell one answer from two.
 */
#include "testing/src/fake_shell.hpp"

namespace varnel::testing {

using shell::ShellResult;

// The window is created through the normal path and the records are then cleared, so the test's
// ops and events start empty while the window stays.
std::shared_ptr<FakeShell> FakeShell::with_main_window() {
    auto s = std::make_shared<FakeShell>();
    shell::WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Varnel2";
    (void)s->create_window(main);
    s->clear_records();
    return s;
}

// Entries read "name label", or just "name" when the label is empty. A failure is looked up by the
// bare name, so failing "show" affects every window.
ShellResult FakeShell::op(std::string_view name, std::string_view label) {
    // Caller holds mu_.
    ops_.push_back(label.empty() ? std::string(name) : std::string(name) + " " + std::string(label));
    if (auto it = failures_.find(name); it != failures_.end()) return Err{it->second};
    return {};
}

ShellResult FakeShell::emit(std::string_view event, std::string payload_json) {
    {
        std::lock_guard lk(mu_);
        // The event name fills the label slot, so the op reads, for example, "emit ready". A
        // scripted failure returns before anything reaches emitted_.
        if (auto r = op("emit", event); !r) return r;
        emitted_.push_back({std::string(event), std::move(payload_json), std::nullopt});
    }
    cv_.notify_all();
    return {};
}

ShellResult FakeShell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
    {
        std::lock_guard lk(mu_);
        if (auto r = op("emit", event); !r) return r;
        // The failure check comes first, so while "emit" is failing, an unknown label reports the
        // scripted text and not "window not found".
        if (!windows_.contains(label)) return Err{std::string("window not found")};
        emitted_.push_back({std::string(event), std::move(payload_json), std::string(label)});
    }
    cv_.notify_all();
    return {};
}

bool FakeShell::wait_events(std::string_view event, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Recounts the matching events on each wakeup. Events with other names wake the wait but do
    // not satisfy it.
    return cv_.wait_for(lk, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& e : emitted_) seen += e.event == event;
        return seen >= n;
    });
}

bool FakeShell::window_exists(std::string_view label) {
    std::lock_guard lk(mu_);
    return windows_.contains(label);
}

ShellResult FakeShell::create_window(const shell::WindowSpec& wdef) {
    std::lock_guard lk(mu_);
    // The recorded name is "create", so fail must be given "create" to make creation fail; the op
    // reads "create <label>".
    if (auto r = op("create", wdef.label); !r) return r;
    if (windows_.contains(wdef.label)) return Err{"a window with label `" + wdef.label + "` already exists"};
    FakeWindow w;
    w.wdef = wdef;
    w.always_on_top = wdef.always_on_top;
    windows_.emplace(wdef.label, std::move(w));
    return {};
}

template <class F>
ShellResult FakeShell::window_op(std::string_view name, std::string_view label, F&& change) {
    std::lock_guard lk(mu_);
    if (auto r = op(name, label); !r) return r;
    auto it = windows_.find(label);
    if (it == windows_.end()) return Err{std::string("window not found")};
    // change runs with mu_ held, so it must not call back into the shell. It gets the iterator so
    // that close can erase through it.
    change(it);
    return {};
}

ShellResult FakeShell::show(std::string_view label) {
    return window_op("show", label, [](auto it) { it->second.visible = true; });
}
ShellResult FakeShell::hide(std::string_view label) {
    return window_op("hide", label, [](auto it) { it->second.visible = false; });
}
ShellResult FakeShell::focus(std::string_view label) {
    return window_op("focus", label, [](auto it) { ++it->second.focus_count; });
}
ShellResult FakeShell::set_always_on_top(std::string_view label, bool on_top) {
    return window_op("set_always_on_top", label, [&](auto it) { it->second.always_on_top = on_top; });
}
ShellResult FakeShell::close(std::string_view label) {
    return window_op("close", label, [&](auto it) { windows_.erase(it); });
}

void FakeShell::on_window_event(std::string_view label, std::function<void(shell::WindowEvent&)> handler) {
    std::lock_guard lk(mu_);
    ops_.push_back("on_window_event " + std::string(label));
    auto it = windows_.find(label);
    // An unknown label is logged, but the handler is dropped without any error.
    if (it == windows_.end()) return;
    it->second.handler = std::move(handler);
    ++it->second.handlers_installed;
}

void FakeShell::exit(int code) {
    {
        std::lock_guard lk(mu_);
        ops_.push_back("exit " + std::to_string(code));
        exit_codes_.push_back(code);
    }
    cv_.notify_all();
}

void FakeShell::fail(std::string op, std::string error_text) {
    std::lock_guard lk(mu_);
    failures_[std::move(op)] = std::move(error_text);
}

void FakeShell::clear_failures() {
    std::lock_guard lk(mu_);
    failures_.clear();
}

shell::WindowEvent FakeShell::deliver(std::string_view label, shell::WindowEventKind kind) {
    shell::WindowEvent ev{kind, std::string(label), false};
    std::function<void(shell::WindowEvent&)> handler;
    {
        std::lock_guard lk(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return ev;
        // The handler is copied out so it stays usable even if it closes or replaces its own
        // window.
        handler = it->second.handler;
    }
    // The handler runs unlocked: it calls back into the shell, as on the real event loop.
    if (handler) handler(ev);
    if (kind == shell::WindowEventKind::CloseRequested && !ev.prevent_close) {
        std::lock_guard lk(mu_);
        // The window is erased through a fresh lookup because the handler may already have closed
        // it; erasing an absent key then does nothing.
        windows_.erase(std::string(label));
    }
    return ev;
}

std::vector<EmittedEvent> FakeShell::emitted() const {
    std::lock_guard lk(mu_);
    return emitted_;
}

std::vector<std::string> FakeShell::ops() const {
    std::lock_guard lk(mu_);
    return ops_;
}

std::vector<int> FakeShell::exit_codes() const {
    std::lock_guard lk(mu_);
    return exit_codes_;
}

std::optional<FakeWindow> FakeShell::window(std::string_view label) const {
    std::lock_guard lk(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

void FakeShell::clear_records() {
    std::lock_guard lk(mu_);
    emitted_.clear();
    ops_.clear();
    exit_codes_.clear();
}

bool FakeShell::wait_exit(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return exit_codes_.size() >= n; });
}

void RecordingResponder::record(bool ok, std::string text) {
    {
        std::lock_guard lk(mu_);
        ++count_;
        // Only the first answer is kept; later ones only raise count_, so an answer_count above 1
        // shows a second answer.
        if (!first_) first_ = Answer{ok, std::move(text)};
    }
    cv_.notify_all();
}

void RecordingResponder::resolve(std::string json_value) { record(true, std::move(json_value)); }
void RecordingResponder::reject(std::string error_text) { record(false, std::move(error_text)); }

std::optional<RecordingResponder::Answer> RecordingResponder::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // The result of the wait is ignored: first_ is returned either way, and it is empty on
    // timeout.
    cv_.wait_for(lk, timeout, [&] { return first_.has_value(); });
    return first_;
}

std::optional<RecordingResponder::Answer> RecordingResponder::answer() const {
    std::lock_guard lk(mu_);
    return first_;
}

int RecordingResponder::answer_count() const {
    std::lock_guard lk(mu_);
    return count_;
}

FakeInvoke make_invoke(std::string command, std::string args_json, std::string window) {
    auto responder = std::make_shared<RecordingResponder>();
    return {shell::Invoke{std::move(command), std::move(args_json), std::move(window), responder}, responder};
}

}  // namespace varnel::testing
