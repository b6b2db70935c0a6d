#pragma once
// The application context: the fixed description of the application that the shell is built with
// (identity, the window opened at start, the security policy, the served files and the operations
// of the shell that pages may ask for).
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/src/api.hpp"
#include "shell/src/assets.hpp"

namespace varnel::shell {

struct Identity {
    std::string product_name;  // "varnel2"
    std::string version;       // the package version, "0.9.0"
    std::string identifier;    // "com.quorvane.varnel2"
};

// The shell operations a page may ask for, and the windows that may ask. Everything else is refused.
class PermissionSet {
public:
    using Names = std::set<std::string, std::less<>>;
    PermissionSet() = default;
    PermissionSet(Names operations, Names windows)
        : operations_(std::move(operations)), windows_(std::move(windows)) {}

    // `app_origin`: the calling page is served by our own scheme (no other origin gets anything).
    bool allows(std::string_view operation, std::string_view window, bool app_origin) const;
    const Names& operations() const { return operations_; }
    const Names& windows() const { return windows_; }

private:
    Names operations_;
    Names windows_;
};

struct AppContext {
    Identity identity;
    std::vector<WindowSpec> windows;  // opened at start, in order; "main" among them
    std::string csp;                  // the configured policy, before the script hashes are added
    AssetTable assets;
    PermissionSet permissions;
};

// Names of the shell operations the interface uses (the whole permitted set).
namespace op {
inline constexpr std::string_view kListen = "event:listen";
inline constexpr std::string_view kUnlisten = "event:unlisten";
inline constexpr std::string_view kSetTitle = "window:set_title";
inline constexpr std::string_view kInnerSize = "window:inner_size";
inline constexpr std::string_view kOuterPosition = "window:outer_position";
inline constexpr std::string_view kSetSize = "window:set_size";
inline constexpr std::string_view kSetPosition = "window:set_position";
inline constexpr std::string_view kSetAlwaysOnTop = "window:set_always_on_top";
}  // namespace op

// Events the shell itself sends to one window when it is resized or moved.
inline constexpr std::string_view kResizedEvent = "window:resized";
inline constexpr std::string_view kMovedEvent = "window:moved";

// Builds the context from the embedded interface files. Fails when the files lack the page, a
// script hash is malformed or the fixed values do not hold together; start-up then ends the process.
Result<AppContext, ShellError> generate_context(const EmbeddedAssets& assets);

// The Content-Security-Policy header of one served HTML page: the configured directives, the
// hardening directives, and script-src with 'self', the hashes for every page and the page's own.
std::string page_policy(const AppContext& context, std::string_view page_path);

}  // namespace varnel::shell
