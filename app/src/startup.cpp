#include "app/src/startup.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <source_location>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/src/app_config.hpp"
#include "app/src/broker_session.hpp"
#include "app/src/build_info.hpp"
#include "app/src/console_log.hpp"
#include "app/src/dispatcher.hpp"
#include "app/src/runtime_access.hpp"
#include "app/src/shared_state.hpp"
#include "core/src/debug_log.hpp"
#include "core/src/error.hpp"

namespace varnel::app {

std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App cli(kAboutText, "varnel2");
    Args args;
    cli.add_flag("-d,--debug", args.debug, "Enable debug logging to stderr");
    // The flag takes no value: "--debug=0" is refused like any other, never read as "off" or "on".
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--debug=")) {
            err << "--debug: the flag takes no value (got " << argv[i] << ")\n" << "Run with --help for more information.\n";
            return kExitUsage;
        }
    }
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << cli.help();
        return kExitOk;
    } catch (const CLI::CallForAllHelp&) {
        out << cli.help("", CLI::AppFormatMode::All);
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        (void)cli.exit(e, out, err);
        return kExitUsage;
    }
    return args;
}

bool debug_env_present() noexcept {
    const char* v = std::getenv("VARNEL_DEBUG");
    return v && core::is_valid_utf8(std::string_view(v, std::strlen(v)));
}

namespace {

// A failure start-up cannot go on from: reported with where it happened, exit code 101.
int fatal(std::string_view message, std::source_location where = std::source_location::current()) {
    std::cerr << fmt::format("varnel2: fatal error on the main thread at {}:{}:\n{}\n", where.file_name(),
                             where.line(), message);
    std::cerr.flush();
    return kExitFatal;
}

struct BigStackJob {
    std::function<void()> fn;
};

void* big_stack_entry(void* p) {
    static_cast<BigStackJob*>(p)->fn();
    return nullptr;
}

}  // namespace

Result<void, std::string> run_on_big_stack(const char* thread_name, std::function<void()> fn) {
    constexpr std::size_t kStack = 8u * 1024u * 1024u;
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return Err{std::string(std::strerror(rc))};
    int rc = pthread_attr_setstacksize(&attr, kStack);
    BigStackJob job{std::move(fn)};
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, big_stack_entry, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return Err{std::string(std::strerror(rc))};
    pthread_setname_np(thread, thread_name);  // at most 15 characters; a longer name is simply not set
    pthread_join(thread, nullptr);
    return {};
}

int run(int argc, const char* const* argv, ShellRunner& shell) {
    keep_tls_state_at_exit();
    // 1. Command line: nothing else runs on --help or a usage error.
    auto parsed = parse_args(argc, argv, std::cout, std::cerr);
    if (auto* code = std::get_if<int>(&parsed)) {
        std::cout.flush();
        return *code;
    }
    const Args args = std::get<Args>(parsed);

    // 2. Before any other thread exists and before anything reads it.
    if (args.debug && ::setenv("VARNEL_DEBUG", "1", 1) != 0)
        return fatal(fmt::format("failed to set environment variable `VARNEL_DEBUG` to `1`: {}", std::strerror(errno)));

    // 3. Console log.
    if (!install_console_log(console_colour_wanted(std::getenv("NO_COLOR"))))
        return fatal("Unable to install global subscriber");

    // 4-6. Configuration, start line, debug log.
    Varnel2Config config = load_app_config();
    log_target("varnel2")->info("Starting varnel2 v{}", build_text());
    core::set_debug_log(config.debug.log_file, debug_env_present());

    // 7. The builder, with the set-up hook (which takes the configuration) and the dispatcher.
    auto held = std::make_shared<Varnel2Config>(std::move(config));
    auto made = std::make_shared<std::shared_ptr<SharedState>>();
    shell.prepare(
        [held, made](std::shared_ptr<shell::AppHandle> app) {
            *made = setup_app(std::move(app), std::move(*held));
        },
        make_dispatcher(command_executor));

    // 8. The application context, on its own thread with a large stack.
    std::optional<std::string> context_failure;
    auto thread = run_on_big_stack("gen-context", [&] {
        try {
            if (auto r = shell.build_context(); !r) context_failure = std::move(r).error();
        } catch (const std::exception& e) {
            context_failure = e.what();
        } catch (...) {
            context_failure = "unknown failure";
        }
    });
    if (!thread) return fatal("unable to create thread with 8MiB stack");
    if (context_failure) {
        std::cerr << "the generated application context failed during creation: " << *context_failure << "\n";
        return kExitFatal;
    }

    // 9. The event loop, until the application exits.
    auto code = shell.run();
    // Orders already handed to the journal reach the file before the process ends.
    if (*made) drain_journal_at_exit(**made);
    if (!code) return fatal(fmt::format("error while running the application: {}", code.error()));
    return code.value();
}

}  // namespace varnel::app
