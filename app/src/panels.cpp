#include "app/src/panels.hpp"

#include <nlohmann/json.hpp>

#include "app/src/build_info.hpp"
#include "app/src/events.hpp"
#include "core/src/debug_log.hpp"
#include "core/src/error.hpp"

namespace varnel::app {

namespace {

std::string json_string(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CommandResult get_version() { return json_string(build_text()); }

CommandResult open_panel(const AppPtr& app, const PanelSpec& panel, bool always_on_top) {
    if (app->window_exists(panel.label)) {
        // Bring back the one window; a panel is never created twice.
        if (auto r = app->show(panel.label); !r) return Err{std::move(r).error()};
        if (auto r = app->set_always_on_top(panel.label, always_on_top); !r) return Err{std::move(r).error()};
        if (auto r = app->focus(panel.label); !r) return Err{std::move(r).error()};
        return answer_null();
    }
    shell::WindowSpec wdef;
    wdef.label = panel.label;
    wdef.page = panel.page;
    wdef.title = panel.title;
    wdef.width = panel.width;
    wdef.height = panel.height;
    wdef.min_width = panel.min_width;
    wdef.min_height = panel.min_height;
    wdef.resizable = true;
    wdef.always_on_top = always_on_top;
    if (auto r = app->create_window(wdef); !r) return Err{std::move(r).error()};
    // The handler keeps its own weak reference: the shell owns the handler, and a strong one would
    // make the shell keep itself alive.
    std::weak_ptr<shell::AppHandle> weak = app;
    const PanelSpec* p = &panel;
    app->on_window_event(panel.label, [weak, p](shell::WindowEvent& ev) {
        if (auto a = weak.lock()) on_panel_event(*a, *p, ev);
    });
    return answer_null();
}

CommandResult close_panel(const AppPtr& app, const PanelSpec& panel) {
    if (!app->window_exists(panel.label)) return answer_null();
    if (auto r = app->hide(panel.label); !r) return Err{std::move(r).error()};
    return answer_null();
}

void on_panel_event(shell::AppHandle& app, const PanelSpec& panel, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::CloseRequested) return;
    event.prevent_close = true;
    if (app.window_exists(panel.label)) (void)app.hide(panel.label);
    (void)emit_unit_event(app, panel.closed_event);
}

CommandResult toggle_debug() {
    const bool was_on = core::toggle_debug_log_enabled();
    const bool enabled = !was_on;
    std::string path = core::debug_log_path();
    // A path that is not valid text cannot be shown; the interface gets an empty one.
    if (!core::is_valid_utf8(path)) path.clear();
    core::write_debug_log_line(was_on ? "[debug] Debug logging DISABLED by user"
                                      : "[debug] Debug logging ENABLED by user");
    nlohmann::ordered_json out;
    out["enabled"] = enabled;
    out["log_file"] = path;
    return out.dump();
}

}  // namespace varnel::app
