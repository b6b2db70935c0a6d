#pragma once
// What the application asks of the window shell. The application's code uses only this header, so
// commands are tested with a fake shell and without GTK. Every method may be called from any thread:
// the real shell posts GUI work to the main loop and waits for its answer where one is returned.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "runtime/src/result.hpp"

namespace varnel::shell {

// Answers one invoke exactly once, from any thread. Further answers are ignored.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(std::string json_value) = 0;  // a JSON value (text) for the page's promise
    virtual void reject(std::string error_text) = 0;   // the page's promise fails with this text
};

// One command call from a page.
struct Invoke {
    std::string command;
    std::string args_json;  // the argument object as JSON text ("{}" when none)
    std::string window;     // label of the calling window
    std::shared_ptr<Responder> responder;
};

struct WindowSpec {
    std::string label;
    std::string page;  // an application page inside the served assets, e.g. "index.html?view=detached"
    std::string title;
    double width = 800, height = 600;  // inner size, logical pixels
    std::optional<double> min_width, min_height;
    bool resizable = true;
    bool always_on_top = false;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized };

struct WindowEvent {
    WindowEventKind kind;
    std::string label;
    // Set by a close handler to keep the window; read only for CloseRequested.
    bool prevent_close = false;
};

using ShellError = std::string;
using ShellResult = Result<void, ShellError>;

// The error text for a command name that no handler knows; a dispatcher answers an unknown name with it.
inline std::string command_not_found(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Managed state: at most one object per type, registered once (normally by the set-up hook) and
    // shared by every command for the life of the application. `manage` refuses a second object of a
    // type already registered; `state` gives null for a type never registered. Safe from any thread.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        if (!state) return false;
        std::lock_guard lock(state_mu_);
        return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
    }
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mu_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // Named events; the payload is a JSON value written by our own writer.
    // emit, emit_to, window_exists, on_window_event and exit never wait for the main loop (an emit is
    // queued and delivered in order). The window operations below wait for the main loop when called
    // from another thread, so a thread must not hold a lock that main-loop code may wait for while
    // calling them; on the main thread they run at once.
    virtual ShellResult emit(std::string_view event, std::string payload_json) = 0;
    // emit_to fails for a window that does not exist; otherwise, like emit, it reaches the listeners of
    // that name in every window (pages listen to an event from any target).
    virtual ShellResult emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;

    virtual bool window_exists(std::string_view label) = 0;
    virtual ShellResult create_window(const WindowSpec& wdef) = 0;
    virtual ShellResult show(std::string_view label) = 0;
    virtual ShellResult hide(std::string_view label) = 0;
    virtual ShellResult focus(std::string_view label) = 0;
    virtual ShellResult set_always_on_top(std::string_view label, bool on_top) = 0;
    virtual ShellResult close(std::string_view label) = 0;
    // Runs on the main loop for every event of that window; replaces an earlier handler.
    virtual void on_window_event(std::string_view label, std::function<void(WindowEvent&)> handler) = 0;

    // Ends the event loop; the process exits with this code.
    virtual void exit(int code) = 0;

private:
    mutable std::mutex state_mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

using Dispatcher = std::function<void(std::shared_ptr<AppHandle>, Invoke)>;

}  // namespace varnel::shell
