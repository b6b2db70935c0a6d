#pragma once
// The window shell's entry: a builder that takes the set-up hook and the command dispatcher and runs
// the GTK event loop with the application context. This header needs no GTK.
#include <functional>
#include <memory>
#include <string>

#include "shell/src/api.hpp"
#include "shell/src/context.hpp"

namespace varnel::shell {

// Runs once on the main thread when the event loop is ready and the context's windows exist (their
// pages are already loading). No command is dispatched before it has returned; a failure stops the
// shell before any command is dispatched.
using SetupHook = std::function<ShellResult(std::shared_ptr<AppHandle>)>;

class Builder {
public:
    // Draws this start's invoke key.
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    Builder& setup(SetupHook hook);
    Builder& invoke_handler(Dispatcher dispatcher);

    // Builds the shell on the calling thread (which becomes the GUI thread: call it from main),
    // opens the context's windows, runs the set-up hook and then the event loop until the
    // application exits. Gives the exit code, or the error that kept the shell from starting.
    Result<int, ShellError> run(AppContext context);

    const std::string& invoke_key() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace varnel::shell
