/*
 * Builds the fixed AppContext from the embedded interface files and composes the
 * Content-Security-Policy of each HTML page. generate_context fills in the identity, the one start
 * window, the configured policy and the permission set. It fails when the version is not plain
 * MAJOR.MINOR.PATCH, /index.html is missing or a script hash is malformed. page_policy later
 * appends the hardening directives and a script-src list built from those checked hashes, and
 * PermissionSet::allows is the check the window code applies to shell operations.
 */
#include "shell/src/context.hpp"

#include <algorithm>
#include <cctype>

namespace varnel::shell {
namespace {

// script-src is absent here because page_policy builds it for each page.
constexpr std::string_view kConfiguredPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline';";
// Plugins, a changed base URL and form posts are never needed by the interface.
constexpr std::string_view kHardening = "object-src 'none'; base-uri 'none'; form-action 'none';";

bool is_base64_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
}

// "sha256-" and the 44 Base64 characters of a 32-byte digest.
bool is_script_hash(std::string_view h) {
    // A 32-byte digest is 44 Base64 characters ending in one '='. Only the shape is checked, not
    // the decoded bytes.
    constexpr std::string_view prefix = "sha256-";
    if (!h.starts_with(prefix)) return false;
    const auto b64 = h.substr(prefix.size());
    return b64.size() == 44 && b64.ends_with('=') && std::all_of(b64.begin(), b64.end(), is_base64_char);
}

// Needs exactly three dot-separated decimal parts with no leading zeros and nothing after them.
// "0.9.0" passes, while "01.2.3", "1.2", "1..3" and "1.2.3-rc" fail.
bool is_semver(std::string_view v) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
        if (i == start || (i - start > 1 && v[start] == '0')) return false;
        ++parts;
        if (i == v.size()) return parts == 3;
        if (v[i] != '.' || parts == 3) return false;
        ++i;
    }
}

}  // namespace

bool PermissionSet::allows(std::string_view operation, std::string_view window, bool app_origin) const {
    // All three must hold, so a false app_origin refuses whatever the sets contain.
    return app_origin && operations_.contains(operation) && windows_.contains(window);
}

Result<AppContext, ShellError> generate_context(const EmbeddedAssets& assets) {
    AppContext ctx;
    ctx.identity = {"varnel2", "0.9.0", "com.quorvane.varnel2"};
    if (!is_semver(ctx.identity.version))
        return Err{ShellError("invalid package version ") + ctx.identity.version};

    WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    main.title = "varnel2";
    main.width = 1400;
    main.height = 800;
    main.min_width = 800;
    main.min_height = 400;
    ctx.windows.push_back(std::move(main));

    ctx.csp = std::string(kConfiguredPolicy);
    ctx.assets = AssetTable(assets);
    if (!ctx.assets.find("/index.html")) return Err{ShellError("the interface has no /index.html")};
    for (const auto& h : ctx.assets.script_hashes())
        if (!is_script_hash(h)) return Err{ShellError("malformed script hash ") + h};
    for (const auto& page : assets.page_hashes)
        for (auto h : page.hashes)
            if (!is_script_hash(h)) return Err{ShellError("malformed script hash ") + std::string(h)};

    ctx.permissions = PermissionSet(
        {std::string(op::kListen), std::string(op::kUnlisten), std::string(op::kSetTitle),
         std::string(op::kInnerSize), std::string(op::kOuterPosition), std::string(op::kSetSize),
         std::string(op::kSetPosition), std::string(op::kSetAlwaysOnTop)},
        {"main", "detached-panel", "locator-panel"});
    return ctx;
}

std::string page_policy(const AppContext& context, std::string_view page_path) {
    std::string policy = context.csp;
    // Adds a ';' if the configured directives do not already end with one.
    if (!policy.empty() && policy.back() != ';') policy += ';';
    policy += ' ';
    policy += kHardening;
    // The result has the form "<configured>; <hardening> script-src 'self' '<hash>'…": first every
    // general hash, then this page's own.
    policy += " script-src 'self'";
    for (const auto& h : context.assets.script_hashes()) policy += " '" + h + "'";
    for (const auto& h : context.assets.page_hashes(page_path)) policy += " '" + h + "'";
    return policy;
}

}  // namespace varnel::shell
