// Start-up without a window: command-line exit codes, the order of start-up, its failures, the
// context thread's stack, and the shared state as set-up leaves it.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/src/build_info.hpp"
#include "app/src/console_log.hpp"
#include "app/src/shared_state.hpp"
#include "app/src/startup.hpp"
#include "core/src/debug_log.hpp"
#include "testing/src/fake_shell.hpp"

namespace varnel::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::make_invoke;

// A private configuration folder so that start-up reads no real user's file.
class TempHome {
public:
    TempHome() {
        dir_ = fs::temp_directory_path() / ("varnel2-startup-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "config");
        ::setenv("HOME", dir_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::unsetenv("APPDATA");
    }
    ~TempHome() { fs::remove_all(dir_); }

private:
    fs::path dir_;
};

// Records what start-up asks of the shell; run() plays a short session on a fake shell.
class FakeRunner : public ShellRunner {
public:
    // Names of the overridden methods in the order start-up called them, so tests can compare the
    // whole sequence or prove nothing was called.
    std::vector<std::string> calls;
    // A default-constructed result is success; tests put an Err here to make context building fail
    // with that text.
    Result<void, std::string> context_result = Result<void, std::string>{};
    // When true, build_context throws only after it has recorded its call and measured the stack,
    // so both are still visible to the test.
    bool context_throws = false;
    // When set, run returns this text as an error before the setup hook or any command runs.
    std::optional<std::string> run_error;
    // Stack size of the thread build_context ran on; it stays 0 if the thread attributes cannot be
    // read.
    std::size_t context_stack = 0;
    // The session's window shell, kept so tests can afterwards inspect its exit codes and the
    // state registered on it.
    std::shared_ptr<FakeShell> shell = FakeShell::with_main_window();
    // Text of the get_version answer; it stays empty if no answer was ready when run read it.
    std::string version_answer;

    // Only stores the hook and dispatcher; run uses them later, so run must come after prepare or
    // it calls empty function objects.
    void prepare(SetupHook setup, shell::Dispatcher dispatcher) override {
        calls.push_back("prepare");
        setup_ = std::move(setup);
        dispatcher_ = std::move(dispatcher);
    }
    Result<void, std::string> build_context() override {
        calls.push_back("context");
        pthread_attr_t attr;
        // The attributes are destroyed only when reading them succeeded, because a failed call
        // leaves nothing to release.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &context_stack);
            pthread_attr_destroy(&attr);
        }
        // The message is distinctive so the failure test can find it on stderr and show that an
        // exception is reported like an Err.
        if (context_throws) throw std::runtime_error("asset table broken");
        return context_result;
    }
    // Plays a whole session: the setup hook registers the shared state on the shell, one
    // get_version call is dispatched, and its answer is read without waiting. A close request for
    // the main window should then make the handler record an exit code; the first one is returned,
    // or -1 when none was recorded.
    Result<int, std::string> run() override {
        calls.push_back("run");
        if (run_error) return Err{*run_error};
        setup_(shell);
        auto fi = make_invoke("get_version");
        dispatcher_(shell, std::move(fi.invoke));
        if (auto a = fi.responder->answer()) version_answer = a->text;
        shell->deliver("main", shell::WindowEventKind::CloseRequested);
        return shell->exit_codes().empty() ? -1 : shell->exit_codes().front();
    }

private:
    SetupHook setup_;
    shell::Dispatcher dispatcher_;
};

// Prepends the program name as argv[0], so each case lists only the arguments that follow it.
int run_with(std::vector<const char*> argv, ShellRunner& runner) {
    argv.insert(argv.begin(), "varnel2");
    return run(static_cast<int>(argv.size()), argv.data(), runner);
}

// Help in both spellings exits 0; an unknown flag, an extra positional argument, or any value
// attached to --debug exits 2. None of them may reach the runner.
TEST(CommandLine, ExitCodesWithoutAWindow) {
    struct Case {
        std::vector<const char*> args;
        int code;
    };
    for (const auto& c : std::vector<Case>{{{"--help"}, 0},
                                           {{"-h"}, 0},
                                           {{"--bogus"}, 2},
                                           {{"extra"}, 2},
                                           {{"-d", "extra"}, 2},
                                           {{"--debug=maybe"}, 2},
                                           {{"--debug=0"}, 2},
                                           {{"--debug=1"}, 2},
                                           {{"--debug=true"}, 2},
                                           {{"-x"}, 2}}) {
        // Labels each failure with the case's first argument, since the loop body is shared.
        SCOPED_TRACE(c.args.front());
        FakeRunner runner;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run_with(c.args, runner), c.code);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // An empty call list proves that both help and parse errors return before prepare, so no
        // shell or window is ever made.
        EXPECT_TRUE(runner.calls.empty()) << "no shell, no window";
        EXPECT_EQ(out.find("Starting varnel2"), std::string::npos);
        if (c.code == 0) {
            EXPECT_NE(out.find("Quorvane Varnel 2 \xe2\x80\x94 Combined Trading + L2"), std::string::npos) << out;
            EXPECT_NE(out.find("Enable debug logging to stderr"), std::string::npos) << out;
        } else {
            // Failures are checked only for some text on stderr, not for a particular message.
            EXPECT_FALSE(err.empty());
        }
    }
}

// At exit the runtime is abandoned with feeds still in TLS handshakes and reads, so the TLS library's
// state must outlive the exit handlers. In a fresh process (the library's first use decides), an
// exit handler registered before start-up runs after any handler the library registers, and uses it.
TEST(StartUp, TlsStateOutlivesTheExitHandlers) {
    // Only the re-executed child takes this branch. Its handler is registered before start-up, so
    // it runs after any handler registered later. It creates a TLS context at that point and ends
    // the process with _Exit, 0 on success and 3 on failure, so the remaining handlers are
    // skipped.
    if (std::getenv("VARNEL_EXIT_TLS_CHILD")) {
        std::atexit([] {
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            std::_Exit(ctx ? 0 : 3);
        });
        FakeRunner runner;
        // Start-up runs with --help, which never reaches the runner; the test relies on start-up
        // having prepared the TLS library's process state at this point anyway.
        run_with({"--help"}, runner);
        SSL_CTX_free(SSL_CTX_new(TLS_client_method()));  // a feed's use of the library
        // exit runs the handlers, so the child's final status comes from the handler above.
        std::exit(0);
    }
    // A forked copy has already used the TLS library in this process. Re-executing the binary
    // gives a fresh process where start-up decides first. The filter runs only this test, and the
    // environment variable sends the child down the branch above.
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        ::setenv("VARNEL_EXIT_TLS_CHILD", "1", 1);
        const char* argv[] = {"startup_test", "--gtest_filter=StartUp.TlsStateOutlivesTheExitHandlers", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        // This is reached only if execv failed; _Exit keeps the child from running the parent's
        // test teardown.
        std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A crash shows up as a signal rather than an exit status, so its number is printed.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the TLS library was torn down by an exit handler";
}

// parse_args returns a variant that holds Args on success; the same streams are reused because
// nothing in them is checked.
TEST(CommandLine, DebugFlagLongAndShort) {
    std::ostringstream out, err;
    for (auto* flag : {"-d", "--debug"}) {
        const char* argv[] = {"varnel2", flag};
        auto r = parse_args(2, argv, out, err);
        ASSERT_TRUE(std::holds_alternative<Args>(r)) << flag;
        EXPECT_TRUE(std::get<Args>(r).debug);
    }
    const char* argv[] = {"varnel2"};
    auto r = parse_args(1, argv, out, err);
    ASSERT_TRUE(std::holds_alternative<Args>(r));
    EXPECT_FALSE(std::get<Args>(r).debug);
}

// Expects prepare, context, run in that order, with the context built on a thread that has at
// least 8 MiB of stack.
TEST(StartUp, RunsInOrderAndExitsWithZeroWhenTheMainWindowCloses) {
    TempHome home;
    ::setenv("VARNEL_DEBUG", "0", 1);  // --debug replaces it; presence, not value, counts
    FakeRunner runner;
    ::testing::internal::CaptureStdout();
    const int code = run_with({"--debug"}, runner);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(runner.calls, (std::vector<std::string>{"prepare", "context", "run"}));
    EXPECT_GE(runner.context_stack, 8u * 1024 * 1024);
    // Even though VARNEL_DEBUG was "0" beforehand, --debug overwrites it with "1".
    EXPECT_STREQ(std::getenv("VARNEL_DEBUG"), "1");
    EXPECT_TRUE(core::debug_log_enabled());
    EXPECT_NE(out.find("Starting varnel2 v" + std::string(build_text())), std::string::npos) << out;
    EXPECT_NE(out.find("varnel2"), std::string::npos);
    // The answer is JSON, so the build text arrives wrapped in quotes.
    EXPECT_EQ(runner.version_answer, "\"" + std::string(build_text()) + "\"");
    // Shows the setup hook registered the shared state on the runner's shell during run.
    EXPECT_NE(runner.shell->state<SharedState>(), nullptr);
    ::unsetenv("VARNEL_DEBUG");
    // The debug log is process-wide, so it is switched off again for later tests.
    core::set_debug_log("", false);
}

// Context errors, context exceptions and shell run errors all end with 101 and their message on
// stderr.
TEST(StartUp, ContextAndShellFailuresEndWith101) {
    TempHome home;
    {
        FakeRunner runner;
        runner.context_result = Err{std::string("no page")};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run_with({}, runner), 101);
        (void)::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("no page"), std::string::npos) << err;
        // After a context failure run is never called.
        EXPECT_EQ(runner.calls, (std::vector<std::string>{"prepare", "context"}));
    }
    {
        FakeRunner runner;
        runner.context_throws = true;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run_with({}, runner), 101);
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("asset table broken"), std::string::npos);
    }
    {
        FakeRunner runner;
        runner.run_error = "display gone";
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run_with({}, runner), 101);
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("display gone"), std::string::npos);
    }
}

// Null or empty means colour; any readable value turns colour off, whatever it says; bytes that
// are not valid text count as unset.
TEST(ConsoleLog, ColourUnlessNoColorHasAValue) {
    EXPECT_TRUE(console_colour_wanted(nullptr));
    EXPECT_TRUE(console_colour_wanted(""));
    EXPECT_FALSE(console_colour_wanted("1"));
    EXPECT_FALSE(console_colour_wanted("false"));
    EXPECT_TRUE(console_colour_wanted("\xff\xfe"));  // not valid text: as if unset
}

// Info lines carry the target name and level, debug lines are dropped, and the plain logger writes
// no escape sequences. Installing a second time succeeds and switches colour on.
TEST(ConsoleLog, NoEscapesWithoutColour) {
    ASSERT_TRUE(install_console_log(false));
    ::testing::internal::CaptureStdout();
    log_target("varnel2::trading_cmds")->info("hello {}", 1);
    log_target("varnel2::trading_cmds")->debug("dropped");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("varnel2::trading_cmds"), std::string::npos) << out;
    EXPECT_NE(out.find("hello 1"), std::string::npos);
    EXPECT_NE(out.find("info"), std::string::npos);
    EXPECT_EQ(out.find("dropped"), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);

    ASSERT_TRUE(install_console_log(true));
    ::testing::internal::CaptureStdout();
    log_target("varnel2")->info("coloured");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find('\x1b'), std::string::npos);
}

// Any readable value counts as present, even empty or "0"; bytes that are not valid text count as
// absent.
TEST(DebugEnv, PresenceCounts) {
    ::unsetenv("VARNEL_DEBUG");
    EXPECT_FALSE(debug_env_present());
    ::setenv("VARNEL_DEBUG", "", 1);
    EXPECT_TRUE(debug_env_present());
    ::setenv("VARNEL_DEBUG", "0", 1);
    EXPECT_TRUE(debug_env_present());
    ::setenv("VARNEL_DEBUG", "\xff", 1);
    EXPECT_FALSE(debug_env_present());
    ::unsetenv("VARNEL_DEBUG");
}

TEST(SharedStateAtStart, PartsHaveTheirInitialValues) {
    auto config = Varnel2Config::defaults();
    // A depth below the floor the commands enforce is still copied unchanged into depth_rows.
    config.l2.depth = 5;  // below the commands' floor: kept as it is at start
    config.theme = "dark";
    auto shell = FakeShell::with_main_window();
    auto state = setup_app(shell, std::move(config));

    EXPECT_FALSE(*state->broker_connected.lock_blocking());
    EXPECT_FALSE(*state->stop_stream.lock_blocking());
    EXPECT_FALSE(state->stream_task.lock_blocking()->has_value());
    EXPECT_FALSE(state->broker.lock_blocking()->has_value());
    EXPECT_FALSE(state->trading_state.lock_blocking()->has_value());
    EXPECT_FALSE(state->order_logger_tx.lock_blocking()->has_value());
    EXPECT_EQ(state->config.lock_blocking()->theme, "dark");
    EXPECT_EQ(*state->depth_rows.lock_blocking(), 5u);
    EXPECT_FALSE(state->l2_symbol.lock_blocking()->has_value());
    EXPECT_FALSE(*state->l2_connected.lock_blocking());
    EXPECT_EQ(*state->vwap.lock_blocking(), 0.0);
    {
        auto book = state->depth_book.lock_blocking();
        EXPECT_EQ(book->symbol, "");
        EXPECT_TRUE(book->bids.empty());
        EXPECT_TRUE(book->asks.empty());
        EXPECT_EQ(book->update_count, 0u);
    }
    {
        auto stats = state->l2_stats.lock_blocking();
        EXPECT_FALSE(stats->last_best_bid.has_value());
        EXPECT_TRUE(stats->pressure_history.empty());
        // The history buffers are checked for their exact reserved capacities, not just for being
        // empty.
        EXPECT_EQ(stats->pressure_history.capacity(), 21u);
        EXPECT_EQ(stats->imbalance100.values.capacity(), 101u);
        EXPECT_EQ(stats->imbalance5.sum, 0.0);
    }
    EXPECT_FALSE(state->depth_dirty.load());
    // try_lock yields a guard only when the lock is free; the guard is released at the end of the
    // statement.
    EXPECT_TRUE(state->l2_connect_lock.try_lock().has_value());
    // Registered once: a second registration of the type is refused.
    EXPECT_EQ(shell->state<SharedState>(), state);
    // manage refuses a second SharedState, so the state from setup_app stays the one registered.
    EXPECT_FALSE(shell->manage(std::make_shared<SharedState>(Varnel2Config::defaults())));
}

TEST(SharedStateAtStart, NoL2SectionGivesTheDefaultDepth) {
    // A shell made without a main window is enough for setup_app.
    auto state = setup_app(std::make_shared<FakeShell>(), Varnel2Config::defaults());
    EXPECT_EQ(*state->depth_rows.lock_blocking(), L2Config::defaults().depth);
}

TEST(BigStack, RunsOnAThreadWithEightMebibytes) {
    std::size_t size = 0;
    // The lambda runs on the named thread; its ASSERT returns only from the lambda, so the size
    // check after the call still runs.
    auto r = run_on_big_stack("stack-check", [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(r.ok());
    EXPECT_GE(size, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace varnel::app
