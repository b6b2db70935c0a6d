#pragma once
// The process entry: command line, console log, configuration, start line, debug log, the window
// shell's builder with the set-up hook and the dispatcher, the application context built on its own
// 8 MiB thread, and the shell's event loop. The window shell itself is reached through ShellRunner,
// so that start-up is tested without a display.
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <variant>

#include "runtime/src/result.hpp"
#include "shell/src/api.hpp"

namespace varnel::app {

struct Args {
    bool debug = false;
};

// Exit codes of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFatal = 101;

inline constexpr const char* kAboutText = "Quorvane Varnel 2 \xe2\x80\x94 Combined Trading + L2";

// Parses the command line. On --help the help goes to `out` and the result is exit code 0; on a
// malformed line or an unknown argument the usage error goes to `err` and the result is 2.
std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// VARNEL_DEBUG present with a value that is valid text (the empty value included).
bool debug_env_present() noexcept;

using SetupHook = std::function<void(std::shared_ptr<shell::AppHandle>)>;

// What start-up needs of the window shell; main supplies the real one.
class ShellRunner {
public:
    virtual ~ShellRunner() = default;
    // Creates the builder (which draws the invoke key) with the set-up hook and the dispatcher.
    virtual void prepare(SetupHook setup, shell::Dispatcher dispatcher) = 0;
    // Builds the application context; called on the context thread. An error (or an exception)
    // means the context failed during creation.
    virtual Result<void, std::string> build_context() = 0;
    // Builds and runs the shell with that context until the application exits; the exit code.
    virtual Result<int, std::string> run() = 0;
};

// Runs `fn` on a new thread with an 8 MiB stack and waits for it. Fails only when the thread cannot
// be created.
Result<void, std::string> run_on_big_stack(const char* thread_name, std::function<void()> fn);

// The whole start-up; returns the process's exit code.
int run(int argc, const char* const* argv, ShellRunner& shell);

}  // namespace varnel::app
