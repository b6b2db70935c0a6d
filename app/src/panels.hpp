#pragma once
// The six commands that run at once on the shell's event-loop thread: the version, the two panel
// windows ("Positions & Orders", "Short Locates") and the run-time debug-log switch.
#include <string>
#include <string_view>

#include "app/src/command.hpp"

namespace varnel::app {

struct PanelSpec {
    std::string_view label;
    std::string_view page;
    std::string_view title;
    double width, height;
    double min_width, min_height;
    std::string_view closed_event;  // announced to every window when the user closes the panel
};

inline constexpr PanelSpec kDetachedPanel{"detached-panel", "index.html?view=detached", "Positions & Orders",
                                          420, 600, 300, 200, "detached-panel-closed"};
inline constexpr PanelSpec kLocatorPanel{"locator-panel", "index.html?view=locator", "Short Locates",
                                         700, 260, 500, 180, "locator-panel-closed"};

// The build text as a JSON string.
CommandResult get_version();

// Shows (creating it on first use), sets always-on-top and focuses the panel.
CommandResult open_panel(const AppPtr& app, const PanelSpec& panel, bool always_on_top);
// Hides the panel when it exists; emits nothing.
CommandResult close_panel(const AppPtr& app, const PanelSpec& panel);

inline CommandResult open_detached_panel(const AppPtr& app, bool on_top) { return open_panel(app, kDetachedPanel, on_top); }
inline CommandResult close_detached_panel(const AppPtr& app) { return close_panel(app, kDetachedPanel); }
inline CommandResult open_locator_panel(const AppPtr& app, bool on_top) { return open_panel(app, kLocatorPanel, on_top); }
inline CommandResult close_locator_panel(const AppPtr& app) { return close_panel(app, kLocatorPanel); }

// The panel's close handler: a close request keeps the window, hides it and announces the close.
void on_panel_event(shell::AppHandle& app, const PanelSpec& panel, shell::WindowEvent& event);

// Flips the debug-log switch; answers {"enabled":..,"log_file":".."}.
CommandResult toggle_debug();

}  // namespace varnel::app
