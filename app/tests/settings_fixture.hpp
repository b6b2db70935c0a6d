#pragma once
// What the settings tests share: a private configuration folder, a fake window shell with the real
// dispatcher and shared state, and calls that wait for their one answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/app_config.hpp"
#include "app/src/dispatcher.hpp"
#include "app/src/runtime_access.hpp"
#include "app/src/shared_state.hpp"
#include "core/src/config/credentials.hpp"
#include "core/src/debug_log.hpp"
#include "core/tests/support/config_env.hpp"
#include "testing/src/fake_shell.hpp"

namespace varnel::app::settings_test {

using testing::FakeShell;
using testing::RecordingResponder;
using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;

// "ok:<json>" or "err:<text>", so that a table row names both outcome and text.
inline std::string outcome(const RecordingResponder::Answer& a) { return (a.ok ? "ok:" : "err:") + a.text; }

// Puts the process-wide credential store and debug log back as they were.
class ScopedProcessState {
public:
    ScopedProcessState()
        : backend_(core::secret_backend()), log_path_(core::debug_log_path()), log_on_(core::debug_log_enabled()) {}
    ~ScopedProcessState() {
        core::set_secret_backend(backend_);
        core::set_debug_log(log_path_, log_on_);
    }

private:
    std::shared_ptr<core::SecretBackend> backend_;
    std::string log_path_;
    bool log_on_;
};

struct Harness {
    ScopedProcessState restore;
    TempHome home;
    std::shared_ptr<FakeShell> shell = FakeShell::with_main_window();
    shell::Dispatcher dispatcher = make_dispatcher(command_executor);
    std::shared_ptr<SharedState> state;

    explicit Harness(Varnel2Config loaded = Varnel2Config::defaults()) {
        state = setup_app(shell, std::move(loaded));
    }

    // Starts a call without waiting for it.
    std::shared_ptr<RecordingResponder> start(const std::string& command, const std::string& args = "{}") {
        auto fi = testing::make_invoke(command, args);
        dispatcher(shell, std::move(fi.invoke));
        return fi.responder;
    }

    std::string call(const std::string& command, const std::string& args = "{}") {
        auto r = start(command, args);
        auto a = r->wait(std::chrono::seconds(30));
        EXPECT_TRUE(a.has_value()) << command << " was not answered";
        if (!a) return "<no answer>";
        EXPECT_EQ(r->answer_count(), 1) << command;
        return outcome(*a);
    }

    std::filesystem::path config_dir() const { return home.config_home() / "quorvane" / "varnel2"; }
    std::filesystem::path config_file() const { return config_dir() / "config.toml"; }
    std::optional<std::string> file_text() const {
        if (!std::filesystem::exists(config_file())) return std::nullopt;
        return read_file(config_file());
    }
    // The file as a record; fails the test when it does not read.
    Varnel2Config file_config() const {
        auto text = file_text();
        EXPECT_TRUE(text.has_value()) << "no configuration file";
        auto r = parse_app_config(text.value_or(""));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? r.value() : Varnel2Config{};
    }
    // Makes the configuration folder impossible to create: a plain file stands where it belongs.
    void block_config_dir() const { write_file(home.config_home() / "quorvane", "not a folder"); }

    Varnel2Config held() const { return *state->config.lock_blocking(); }
    int hotkey_events() const {
        int n = 0;
        for (const auto& e : shell->emitted())
            if (e.event == "hotkeys-updated") {
                EXPECT_EQ(e.payload_json, "null");
                EXPECT_FALSE(e.target.has_value());
                ++n;
            }
        return n;
    }
};

// A configuration as a file of the user's would hold it.
inline Varnel2Config config_from(const std::string& toml) {
    auto r = parse_app_config(toml);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : Varnel2Config{};
}

}  // namespace varnel::app::settings_test
