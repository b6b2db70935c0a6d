#pragma once
// The driving side of the program's remote self-test (VARNEL_SHELL_SELFTEST=remote): one JSON request
// per line to the child's standard input, its "selftest-reply" line read back within a bounded wait.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/src/child_process.hpp"

namespace varnel::testing {

class RemoteWindow {
public:
    using Json = nlohmann::json;
    explicit RemoteWindow(ChildProcess& child) : child_(child) {}

    // Waits for "selftest-ready" (the main page has loaded).
    bool ready(std::chrono::milliseconds limit);
    // One request; its value. Throws std::runtime_error with the program's error or on time-out.
    Json call(Json request, std::chrono::milliseconds limit = std::chrono::seconds(40));
    // A script in the main page (an async function body with `wait` and the bridge `b` in scope).
    Json js(const std::string& body);
    // Waits in the page (at most 30 s) until the expression `cond` holds; then the value of `result`.
    Json until(const std::string& cond, const std::string& what, const std::string& result = "true");
    // X key presses in order, held `hold_ms`, released in reverse (X keysym names, e.g. "Shift_L", "1");
    // the monotonic time in ns just before the last press.
    std::int64_t keys(const std::vector<std::string>& names, int hold_ms = 0);
    // An X button click on the middle of the first element matching `selector` in the main page.
    void click(const std::string& selector);
    // Waits for the main page's hotkey sheet and dismisses it with the space bar, pressing again while
    // it stays (a key that came before the sheet listened does nothing).
    void dismiss_hotkey_sheet();

private:
    ChildProcess& child_;
    int next_id_ = 1;
};

}  // namespace varnel::testing
