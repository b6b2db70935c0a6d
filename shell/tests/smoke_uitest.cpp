// Smoke test of the real executable in a real window (scripts/test runs it under Xvfb in a D-Bus
// session): with a fresh HOME the program starts, its page loads from the embedded files under the
// policy, commands make the round trip, a key typed through the X server dismisses the hotkey sheet
// and m cycles the layout (kept across a restart), every command wrapper that neither connects nor
// exits reaches the real dispatcher, a panel opens and hides, a screenshot is kept in
// $VARNEL_ARTIFACTS, and closing the main window ends the process with exit code 0. The sequence is
// the test build's self-test (VARNEL_SHELL_SELFTEST), which release builds do not contain.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/src/config/credentials.hpp"
#include "testing/src/child_process.hpp"
#include "testing/src/program_home.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int exit_code = -1;  // -1: killed after the time-out or by a signal
    std::string output;
};

// Runs the program with extra environment entries, its stdout and stderr merged, for at most `limit`.
[[maybe_unused]] Outcome run_program(const std::string& exe, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env_overrides, std::chrono::seconds limit) {
    varnel::testing::ChildProcess child(exe, args, env_overrides);
    child.close_input();
    Outcome out;
    out.exit_code = child.wait(limit);
    out.output = child.output();
    return out;
}

class Smoke : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef VARNEL2_EXE
        GTEST_SKIP() << "the executable is not part of this build";
#else
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test provides Xvfb)";
        home_.emplace("smoke");
        ASSERT_FALSE(home_->home().empty());
#endif
    }
    void TearDown() override { home_.reset(); }
    static void clear_login() { varnel::testing::ProgramHome::clear_login(); }

    Outcome start(const std::vector<std::string>& args, bool selftest) {
        const std::vector<std::string> env = home_->env(selftest ? "1" : "");
#ifdef VARNEL2_EXE
        return run_program(VARNEL2_EXE, args, env, std::chrono::seconds(120));
#else
        (void)args;
        return {};
#endif
    }

    std::optional<varnel::testing::ProgramHome> home_;
};

TEST_F(Smoke, RealWindowStartsServesThePageRunsCommandsAndExitsCleanly) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the D-Bus session scripts/test provides";
    clear_login();
    const std::string secret = "smoke-secret-pw";
    ASSERT_TRUE(varnel::core::credential_entry(varnel::core::kCredentialService, "username")->set_password("smoke-user").ok());
    ASSERT_TRUE(varnel::core::credential_entry(varnel::core::kCredentialService, "password")->set_password(secret).ok());
    const auto first = start({}, true);
    EXPECT_EQ(first.exit_code, 0) << first.output;
    EXPECT_EQ(first.output.find("selftest: FAILED"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("Starting varnel2 v"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("selftest: [") , std::string::npos) << first.output;
    EXPECT_NE(first.output.find("command round trip ok"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("panel hidden by its close button, event delivered"), std::string::npos)
        << first.output;
    EXPECT_NE(first.output.find("closing the main window"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("local storage run 1"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("window title set by the page"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("hotkey sheet dismissed by an X key event"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("layout at start: standard"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("layout after m: wide"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("wrappers answered by the dispatcher: 31"), std::string::npos) << first.output;
    // The settings show the mask, never the stored password; saving the mask back kept the secret.
    EXPECT_NE(first.output.find("settings password field holds \"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\""),
              std::string::npos)
        << first.output;
    EXPECT_EQ(first.output.find(secret), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("locator panel open with its view"), std::string::npos) << first.output;
    auto stored = varnel::core::credential_entry(varnel::core::kCredentialService, "password")->get_password();
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored.value(), secret);

    const auto shot = home_->artifacts() / "smoke-main-window.png";
    ASSERT_TRUE(fs::exists(shot));
    std::ifstream png(shot, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    EXPECT_GT(fs::file_size(shot), 1000u);

    // The page's local storage lives in the user's data folder and survives a restart.
    EXPECT_TRUE(fs::exists(home_->home() / "data" / "varnel2"));
    const auto second = start({}, true);
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_NE(second.output.find("local storage run 2"), std::string::npos) << second.output;
    // The layout chosen with m survives the restart.
    EXPECT_NE(second.output.find("layout at start: wide"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("layout after m: compact"), std::string::npos) << second.output;
}

TEST_F(Smoke, CommandLineExitCodesWithoutAWindow) {
    const auto help = start({"--help"}, false);
    EXPECT_EQ(help.exit_code, 0) << help.output;
    EXPECT_NE(help.output.find("--debug"), std::string::npos) << help.output;
    const auto bad = start({"--frobnicate"}, false);
    EXPECT_EQ(bad.exit_code, 2) << bad.output;
    EXPECT_EQ(bad.output.find("Starting varnel2"), std::string::npos) << bad.output;
}

}  // namespace
