/*
 * Drives the child program's self-test over its standard streams. ready() waits for the start
 * line. call() numbers each request, writes it as one JSON line and reads lines until it finds the
 * reply carrying the same id, skipping any other output. js, until, keys, click and
 * dismiss_hotkey_sheet are all built on call. A reply with another id is skipped, not kept, so
 * requests are meant to go one at a time.
 */
#include "testing/src/remote_window.hpp"

#include <stdexcept>

namespace varnel::testing {

bool RemoteWindow::ready(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each read waits only for what is left of the overall limit, so a stream of unrelated
        // lines cannot stretch the wait past it.
        auto line = child_.read_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        // No line at all, from a closed stream or a time-out, ends the wait at once.
        if (!line) return false;
        if (*line == "selftest-ready") return true;
    }
    return false;
}

RemoteWindow::Json RemoteWindow::call(Json request, std::chrono::milliseconds limit) {
    const int id = next_id_++;
    request["id"] = id;
    if (!child_.write_line(request.dump())) throw std::runtime_error("the program's input is closed");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = child_.read_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        if (!line->starts_with("selftest-reply ")) continue;
        // 15 is the length of the "selftest-reply " prefix. Parsing without exceptions yields a
        // discarded value for bad JSON, which the is_object check below rejects.
        Json r = Json::parse(line->substr(15), nullptr, false);
        // A reply with no id, or one for an earlier request, is skipped rather than taken as this
        // one's.
        if (!r.is_object() || r.value("id", 0) != id) continue;
        if (r.value("ok", false) != true)
            throw std::runtime_error(request.value("op", "") + " failed: " + r.value("error", "?"));
        return r["value"];
    }
    throw std::runtime_error("no answer to " + request.dump());
}

RemoteWindow::Json RemoteWindow::js(const std::string& body) {
    return call({{"op", "js"}, {"window", "main"}, {"body", body}});
}

RemoteWindow::Json RemoteWindow::until(const std::string& cond, const std::string& what, const std::string& result) {
    // `what` is dumped as a JSON string so quotes in it cannot break the script; cond and result
    // are pasted in as raw script text.
    return js("await wait(() => " + cond + ", " + Json(what).dump() + ", 30000); return " + result + ";");
}

std::int64_t RemoteWindow::keys(const std::vector<std::string>& names, int hold_ms) {
    return call({{"op", "keys"}, {"keys", names}, {"hold_ms", hold_ms}}).get<std::int64_t>();
}

void RemoteWindow::click(const std::string& selector) {
    // The script returns the element's centre in page coordinates, or null when nothing matches.
    // The selector is JSON-quoted so it reaches querySelector unchanged.
    Json at = js("const r = document.querySelector(" + Json(selector).dump() +
                 ")?.getBoundingClientRect(); return r ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : null;");
    if (!at.is_object()) throw std::runtime_error("nothing to click at " + selector);
    call({{"op", "click"}, {"x", at["x"]}, {"y", at["y"]}});
}

void RemoteWindow::dismiss_hotkey_sheet() {
    until("document.querySelector('.hotkey-splash')", "the hotkey sheet");
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt presses space, then waits up to 3 s inside the page for the sheet to go,
        // checking every 25 ms. Five attempts bound the whole wait at about 15 s plus the key
        // calls.
        keys({"space"});
        const Json gone = js("const end = Date.now() + 3000;"
                             "while (document.querySelector('.hotkey-splash') && Date.now() < end)"
                             "  await new Promise((r) => setTimeout(r, 25));"
                             "return !document.querySelector('.hotkey-splash');");
        if (gone == true) return;
    }
    throw std::runtime_error("the hotkey sheet stayed after five presses of the space bar");
}

}  // namespace varnel::testing
