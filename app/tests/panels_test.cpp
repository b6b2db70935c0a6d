// The panel windows, the version, the debug switch and the main window's close, with a fake shell.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/src/build_info.hpp"
#include "app/src/dispatcher.hpp"
#include "app/src/panels.hpp"
#include "app/src/runtime_access.hpp"
#include "app/src/shared_state.hpp"
#include "core/src/debug_log.hpp"
#include "testing/src/fake_shell.hpp"

namespace varnel::app {
namespace {

using shell::WindowEventKind;
using testing::FakeShell;
using testing::make_invoke;
using testing::RecordingResponder;

struct Panels : ::testing::Test {
    std::shared_ptr<FakeShell> shell = FakeShell::with_main_window();
    shell::Dispatcher dispatcher = make_dispatcher(command_executor);

    void SetUp() override {
        setup_app(shell, Varnel2Config::defaults());
        // Records are cleared after setup_app so that ops() and emitted() hold only what the test
        // itself triggers, not the main window's own setup.
        shell->clear_records();
    }

    // The synchronous commands answer inside the dispatcher call.
    RecordingResponder::Answer call(const std::string& command, const std::string& args = "{}") {
        // make_invoke pairs the invoke with a RecordingResponder; the invoke is moved into the
        // dispatcher, so the responder kept in fi is the only way left to read the answer.
        auto fi = make_invoke(command, args);
        dispatcher(shell, std::move(fi.invoke));
        auto a = fi.responder->answer();
        EXPECT_TRUE(a.has_value()) << command << " was not answered at once";
        // When nothing answered, the failed EXPECT above is reported and a not-ok placeholder is
        // returned, so later checks fail readably instead of reading an empty optional.
        return a.value_or(RecordingResponder::Answer{false, "<no answer>"});
    }
};

// Each open command must create its window with the page, title, size and minimum size of its
// definition, resizable, visible, on top as asked, and with its event handler installed exactly
// once.
TEST_F(Panels, OpeningCreatesEachPanelFromItsDefinition) {
    struct Expect {
        const char* command;
        const char* label;
        const char* page;
        const char* title;
        double w, h, min_w, min_h;
    };
    for (const Expect& e : {Expect{"open_detached_panel", "detached-panel", "index.html?view=detached",
                                   "Positions & Orders", 420, 600, 300, 200},
                            Expect{"open_locator_panel", "locator-panel", "index.html?view=locator", "Short Locates",
                                   700, 260, 500, 180}}) {
        SCOPED_TRACE(e.command);
        // alwaysOnTop is true here so that always_on_top on the new window shows the argument
        // reached it; the answer text "null" is the JSON of a success with no value.
        auto a = call(e.command, R"({"alwaysOnTop":true})");
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.text, "null");
        auto w = shell->window(e.label);
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->wdef.page, e.page);
        EXPECT_EQ(w->wdef.title, e.title);
        EXPECT_EQ(w->wdef.width, e.w);
        EXPECT_EQ(w->wdef.height, e.h);
        EXPECT_EQ(w->wdef.min_width, e.min_w);
        EXPECT_EQ(w->wdef.min_height, e.min_h);
        EXPECT_TRUE(w->wdef.resizable);
        EXPECT_TRUE(w->always_on_top);
        EXPECT_TRUE(w->visible);
        EXPECT_EQ(w->handlers_installed, 1);
    }
}

// A second open of the same panel does not create anything: it runs show, set_always_on_top and
// focus in that order, applying the new alwaysOnTop value again.
TEST_F(Panels, OpeningAnOpenPanelBringsBackTheSameWindow) {
    call("open_detached_panel", R"({"alwaysOnTop":true})");
    shell->clear_records();

    auto a = call("open_detached_panel", R"({"alwaysOnTop":false})");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(shell->ops(), (std::vector<std::string>{"show detached-panel", "set_always_on_top detached-panel",
                                                      "focus detached-panel"}));
    auto w = shell->window("detached-panel");
    ASSERT_TRUE(w.has_value());
    EXPECT_FALSE(w->always_on_top);  // taken off the top
    // Still one installation: reopening must not add a second handler, or one close click would be
    // handled twice.
    EXPECT_EQ(w->handlers_installed, 1);
    EXPECT_EQ(w->focus_count, 1);
}

// A close click on a panel is intercepted: prevent_close is set, the window is hidden but kept,
// and exactly one "locator-panel-closed" event with a null payload goes out to all windows.
TEST_F(Panels, TheCloseButtonHidesThePanelAndAnnouncesItOnce) {
    call("open_locator_panel", R"({"alwaysOnTop":false})");
    shell->clear_records();

    auto ev = shell->deliver("locator-panel", WindowEventKind::CloseRequested);
    EXPECT_TRUE(ev.prevent_close);
    auto w = shell->window("locator-panel");
    ASSERT_TRUE(w.has_value());  // kept, not destroyed
    EXPECT_FALSE(w->visible);
    auto emitted = shell->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "locator-panel-closed");
    EXPECT_EQ(emitted[0].payload_json, "null");
    EXPECT_FALSE(emitted[0].target.has_value());  // to every window

    // Other events of the panel are ignored.
    shell->clear_records();
    // Only CloseRequested is handled; Focused, Moved and Resized neither prevent a close nor cause
    // any shell operation or event.
    for (auto kind : {WindowEventKind::Focused, WindowEventKind::Moved, WindowEventKind::Resized}) {
        auto other = shell->deliver("locator-panel", kind);
        EXPECT_FALSE(other.prevent_close);
    }
    EXPECT_TRUE(shell->emitted().empty());
    EXPECT_EQ(shell->ops(), std::vector<std::string>{});

    // Opening again shows the same window.
    call("open_locator_panel", R"({"alwaysOnTop":false})");
    w = shell->window("locator-panel");
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->visible);
    // Reopening after a hide shows the kept window again, still with the single handler from its
    // creation.
    EXPECT_EQ(w->handlers_installed, 1);
}

// With both hide and emit failing, the handler still asks the shell to keep the window open, so a
// failing step inside it never turns into a real close.
TEST_F(Panels, ACloseHandlerNeverFailsOutward) {
    call("open_detached_panel", R"({"alwaysOnTop":false})");
    shell->fail("hide", "hide refused");
    shell->fail("emit", "emit refused");
    auto ev = shell->deliver("detached-panel", WindowEventKind::CloseRequested);
    EXPECT_TRUE(ev.prevent_close);
    EXPECT_TRUE(shell->window("detached-panel").has_value());
}

// The close commands hide the panel but emit no event, unlike the close button; they do not read
// their arguments, and a hide failure becomes the command's error text.
TEST_F(Panels, CloseCommandsHideWithoutAnEvent) {
    // Never opened: nothing to hide.
    auto a = call("close_detached_panel");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(shell->ops(), (std::vector<std::string>{}));

    call("open_detached_panel", R"({"alwaysOnTop":false})");
    // The argument text is not JSON at all and the command still succeeds, which shows it is never
    // decoded.
    auto b = call("close_detached_panel", "garbage body is ignored");
    EXPECT_TRUE(b.ok);
    EXPECT_FALSE(shell->window("detached-panel")->visible);
    EXPECT_TRUE(shell->emitted().empty());

    shell->fail("hide", "cannot hide");
    auto c = call("close_detached_panel");
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.text, "cannot hide");
}

// The failing shell operation's text becomes the command's error text, and the open steps stop at
// the first one that fails.
TEST_F(Panels, AFailedWindowOperationEndsTheCommandWithItsText) {
    shell->fail("create", "no display");
    auto a = call("open_locator_panel", R"({"alwaysOnTop":true})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "no display");
    // A failed create leaves no window recorded, so a later open starts from scratch.
    EXPECT_FALSE(shell->window("locator-panel").has_value());
    shell->clear_failures();

    call("open_locator_panel", R"({"alwaysOnTop":true})");
    shell->clear_records();
    shell->fail("show", "show failed");
    auto b = call("open_locator_panel", R"({"alwaysOnTop":false})");
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.text, "show failed");
    // The steps after the failed one are not attempted.
    EXPECT_EQ(shell->ops(), std::vector<std::string>{"show locator-panel"});
    // always_on_top stays true from the earlier open, because set_always_on_top was never reached
    // after show failed.
    EXPECT_TRUE(shell->window("locator-panel")->always_on_top);

    shell->clear_failures();
    shell->clear_records();
    shell->fail("set_always_on_top", "wm refused");
    auto c = call("open_locator_panel", R"({"alwaysOnTop":false})");
    EXPECT_EQ(c.text, "wm refused");
    // A failure in the middle step: show ran, set_always_on_top was tried and failed, and focus
    // was not attempted.
    EXPECT_EQ(shell->ops(), (std::vector<std::string>{"show locator-panel", "set_always_on_top locator-panel"}));
}

TEST_F(Panels, ABadArgumentTouchesNoWindow) {
    auto a = call("open_locator_panel", "{}");
    // The missing alwaysOnTop key is caught while decoding arguments, before any window operation;
    // the text names both the key and the command.
    EXPECT_EQ(a.text,
              "invalid args `alwaysOnTop` for command `open_locator_panel`: command open_locator_panel missing "
              "required key alwaysOnTop");
    EXPECT_TRUE(shell->ops().empty());
}

TEST_F(Panels, VersionIsTheBuildText) {
    auto a = call("get_version");
    EXPECT_TRUE(a.ok);
    // get_version answers build_text() encoded as a JSON string, so parsing it gives back the same
    // text.
    EXPECT_EQ(nlohmann::json::parse(a.text).get<std::string>(), build_text());
    EXPECT_TRUE(std::regex_match(std::string(build_text()), std::regex(R"(0\.1\.1406 \([0-9a-f]{8}-dirty\))")))
        << build_text();
}

// Each toggle flips debug logging and answers an object with enabled and log_file; turning it on
// and off each write a line into the log file.
TEST_F(Panels, ToggleDebugFlipsTheSwitchAndAnnouncesEachFlip) {
    namespace fs = std::filesystem;
    // The process id in the folder name keeps test processes running side by side from sharing one
    // log file.
    const fs::path dir = fs::temp_directory_path() / ("varnel2-panels-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "debug.log";

    // Start disabled with a known path, so the first toggle turns logging on and reports that
    // path.
    core::set_debug_log(file.string(), false);
    auto first = nlohmann::json::parse(call("toggle_debug").text);
    auto second = nlohmann::json::parse(call("toggle_debug").text);
    // nlohmann::json sorts object keys, so comparing dumps checks content only; the raw-text
    // prefix check below is what pins the field order.
    EXPECT_EQ(first.dump(), nlohmann::json::parse(R"({"enabled":true,"log_file":")" + file.string() + "\"}").dump());
    EXPECT_EQ(second["enabled"], false);
    EXPECT_EQ(second["log_file"], file.string());
    // The fields come in this order.
    EXPECT_EQ(call("toggle_debug").text.rfind(R"({"enabled":true,"log_file":)", 0), 0u);
    // The fourth toggle leaves logging off before the file is read.
    call("toggle_debug");

    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string lines = text.str();
    const auto on = lines.find("[debug] Debug logging ENABLED by user\n");
    const auto off = lines.find("[debug] Debug logging DISABLED by user\n");
    ASSERT_NE(on, std::string::npos) << lines;
    ASSERT_NE(off, std::string::npos) << lines;
    // The ENABLED line comes first because the first toggle turned logging on.
    EXPECT_LT(on, off);

    // No path: an empty log_file.
    core::set_debug_log("", false);
    EXPECT_EQ(nlohmann::json::parse(call("toggle_debug").text)["log_file"], "");
    // Reset to disabled with no path so later tests do not log into the folder removed next.
    core::set_debug_log("", false);
    fs::remove_all(dir);
}

// The main window's close is not intercepted: it lets the close through and ends the application
// with exit code 0, while its other events do nothing.
TEST(MainWindow, ACloseRequestEndsTheApplicationWithZero) {
    auto shell = FakeShell::with_main_window();
    setup_app(shell, Varnel2Config::defaults());
    for (auto kind : {WindowEventKind::Focused, WindowEventKind::Moved, WindowEventKind::Resized})
        shell->deliver("main", kind);
    EXPECT_TRUE(shell->exit_codes().empty());

    auto ev = shell->deliver("main", WindowEventKind::CloseRequested);
    EXPECT_FALSE(ev.prevent_close);  // not intercepted
    EXPECT_EQ(shell->exit_codes(), std::vector<int>{0});
}

// setup_app works with no main window: it still attaches the returned SharedState to the shell and
// performs no window operation.
TEST(MainWindow, SetUpSucceedsWithoutAMainWindow) {
    auto shell = std::make_shared<FakeShell>();
    auto state = setup_app(shell, Varnel2Config::defaults());
    EXPECT_EQ(shell->state<SharedState>(), state);
    EXPECT_TRUE(shell->ops().empty());
}

}  // namespace
}  // namespace varnel::app
