// The shell's parts that need no display: Z85 and the invoke key, the page policy, the asset table,
// the permission set and the bridge's checks on posted messages.
#include <gtest/gtest.h>

#include <cmath>

#include <brotli/encode.h>
#include <nlohmann/json.hpp>

#include <set>

#include "shell/src/api.hpp"
#include "shell/src/assets.hpp"
#include "shell/src/bridge.hpp"
#include "shell/src/context.hpp"
#include "shell/src/z85.hpp"
#include "ui/embedded_assets.hpp"

namespace varnel::shell {
namespace {

// Compresses the text the way the build's asset table stores it. The buffer is the encoder's
// worst-case size plus slack, and it is cut back to the size the encoder reports.
std::vector<unsigned char> brotli(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    // A failed compression is reported as a test failure, but the buffer is still returned and
    // resized.
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

TEST(Z85, MatchesThePublishedTestVector) {
    // Eight bytes form two four-byte groups, so they encode to exactly ten characters.
    const std::vector<std::uint8_t> bytes{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(bytes), "HelloWorld");
    EXPECT_EQ(z85_decode("HelloWorld"), bytes);
}

TEST(Z85, RefusesBadLengthsAndCharacters) {
    const std::vector<std::uint8_t> three{1, 2, 3};
    // Three bytes are not a whole group. Four characters are not a whole group of five.
    EXPECT_FALSE(z85_encode(three));
    EXPECT_FALSE(z85_decode("abcd"));
    EXPECT_FALSE(z85_decode("abc\"d"));   // a quote is outside the alphabet
    EXPECT_FALSE(z85_decode("%%%%%"));    // more than four bytes can hold
}

// 256 bytes are 64 groups, so the text must be 64 * 5 = 320 characters, and decoding must give
// every value 0 to 255 back in order.
TEST(Z85, RoundTripsEveryByteValue) {
    std::vector<std::uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    auto text = z85_encode(bytes);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 320u);
    EXPECT_EQ(z85_decode(*text), bytes);
}

// The key must decode to 16 bytes, and two draws must differ. Equal draws would mean the random
// source is not being used.
TEST(InvokeKey, IsTwentyZ85CharactersFromSixteenFreshBytes) {
    auto a = draw_invoke_key();
    auto b = draw_invoke_key();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->size(), 20u);
    auto bytes = z85_decode(*a);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 16u);
    EXPECT_NE(*a, *b);
}

TEST(InvokeKey, ComparisonNeedsTheWholeKey) {
    EXPECT_TRUE(keys_equal("abcdefghij0123456789", "abcdefghij0123456789"));
    // The first two refused pairs cover a key that is one character shorter and a key that differs
    // only in its last character. Neither a prefix nor a near match passes.
    EXPECT_FALSE(keys_equal("abcdefghij0123456789", "abcdefghij012345678"));
    EXPECT_FALSE(keys_equal("abcdefghij0123456789", "abcdefghij012345678X"));
    EXPECT_FALSE(keys_equal("abcdefghij0123456789", ""));
}

// A small table like the one the build generates.
struct TestAssets {
    // The last number in each file entry is the uncompressed length, which unpack checks.
    // "<!doctype html><div id=app></div>" has 33 characters and "console.log(1)" has 14. html and
    // js are declared before files, so they are built before the spans that point into them.
    std::vector<unsigned char> html = brotli("<!doctype html><div id=app></div>");
    std::vector<unsigned char> js = brotli("console.log(1)");
    EmbeddedFile files[2] = {
        {"/index.html", html, 33},
        {"/assets/index-AAAA.js", js, 14},
    };
    // hashes applies to every page. inline_hashes belongs only to the page that pages names.
    std::string_view hashes[1] = {"sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="};
    std::string_view inline_hashes[1] = {"sha256-RFWPLDbv2BY+rCkDzsE+0fr8ylGr2R2faWMhq4lfEQc="};
    PageScriptHashes pages[1] = {{"/index.html", inline_hashes}};
    EmbeddedAssets assets{files, hashes, pages};
};

TEST(Context, DescribesTheMainWindowAndIdentity) {
    TestAssets t;
    auto ctx = generate_context(t.assets);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->identity.product_name, "varnel2");
    EXPECT_EQ(ctx->identity.version, "0.9.0");
    EXPECT_EQ(ctx->identity.identifier, "com.quorvane.varnel2");
    // Exactly one window is described, labelled main and loading index.html. Other windows must be
    // created at run time through the handle.
    ASSERT_EQ(ctx->windows.size(), 1u);
    const auto& main = ctx->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(main.title, "varnel2");
    EXPECT_EQ(main.width, 1400);
    EXPECT_EQ(main.height, 800);
    EXPECT_EQ(main.min_width, 800);
    EXPECT_EQ(main.min_height, 400);
    EXPECT_TRUE(main.resizable);
    EXPECT_FALSE(main.always_on_top);
}

TEST(Context, PolicyKeepsTheConfiguredDirectivesAndAddsHardeningAndHashes) {
    TestAssets t;
    auto ctx = generate_context(t.assets);
    ASSERT_TRUE(ctx);
    // The policy keeps the configured directives in order, appends object-src, base-uri and
    // form-action as 'none', and then builds script-src from 'self', the hashes for every page and
    // the named page's own hashes.
    EXPECT_EQ(page_policy(*ctx, "/index.html"),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; "
              "form-action 'none'; script-src 'self' 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=' "
              "'sha256-RFWPLDbv2BY+rCkDzsE+0fr8ylGr2R2faWMhq4lfEQc='");
    // Another page gets only the hashes for every page.
    EXPECT_EQ(page_policy(*ctx, "/other.html"),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; "
              "form-action 'none'; script-src 'self' 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(Context, RefusesAnInterfaceWithoutPageOrWithMalformedHash) {
    TestAssets t;
    // subspan(1) drops /index.html, so there is no page to open. The second case keeps the files
    // but gives a hash too short to be a sha256 value.
    EmbeddedAssets no_page{std::span(t.files).subspan(1), t.hashes, {}};
    EXPECT_FALSE(generate_context(no_page));
    std::string_view bad[1] = {"sha256-short"};
    EmbeddedAssets bad_hash{t.files, bad, {}};
    EXPECT_FALSE(generate_context(bad_hash));
}

TEST(Assets, LookupUnpacksAndTypesFiles) {
    TestAssets t;
    AssetTable table(t.assets);
    EXPECT_EQ(table.size(), 2u);
    const auto* page = table.find("/index.html");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(unpack(*page).value(), "<!doctype html><div id=app></div>");
    EXPECT_EQ(table.find("/missing.js"), nullptr);
    // Paths are matched exactly, leading slash included, so "index.html" misses. content_type_for
    // reads only the extension, which makes "/js", with no dot, octet-stream.
    EXPECT_EQ(table.find("index.html"), nullptr);
    EXPECT_EQ(content_type_for("/index.html"), "text/html");
    EXPECT_EQ(content_type_for("/assets/index-AAAA.js"), "text/javascript");
    EXPECT_EQ(content_type_for("/assets/index-AAAA.css"), "text/css");
    EXPECT_EQ(content_type_for("/x.bin"), "application/octet-stream");
    EXPECT_EQ(content_type_for("/js"), "application/octet-stream");
}

TEST(Assets, DamagedOrWrongSizedDataIsAnError) {
    TestAssets t;
    EmbeddedFile wrong_size = t.files[0];
    // The stored size must match the decompressed length exactly: 32 and 34 both fail against the
    // real 33. Bytes that are not a Brotli stream fail as well.
    wrong_size.size = 32;
    EXPECT_FALSE(unpack(wrong_size));
    wrong_size.size = 34;
    EXPECT_FALSE(unpack(wrong_size));
    const unsigned char junk[] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(unpack(EmbeddedFile{"/x", junk, 10}));
}

TEST(Assets, TheBuiltInterfaceIsEmbeddedWithItsScriptHash) {
    // Runs against the interface the build actually embeds, not the small test table.
    auto ctx = generate_context(ui::embedded_assets());
    ASSERT_TRUE(ctx) << ctx.error();
    const auto* page = ctx->assets.find("/index.html");
    ASSERT_NE(page, nullptr);
    auto html = unpack(*page);
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("<div id=\"app\"></div>"), std::string::npos);
    EXPECT_EQ(html->find("<script>"), std::string::npos);  // no inline script
    const auto src = html->find("src=\"/assets/index-");
    ASSERT_NE(src, std::string::npos);
    // The offset 5 skips the five characters of src=". The substring then runs to the next quote,
    // so src="/assets/index-X.js" yields /assets/index-X.js, which must be in the table.
    const auto path = html->substr(src + 5, html->find('"', src + 5) - src - 5);
    ASSERT_NE(ctx->assets.find(path), nullptr) << path;
    // One hash per script: the page's small first script and the main one.
    EXPECT_NE(html->find("src=\"/assets/boot-"), std::string::npos);
    // Two hashes for two external scripts, with no inline script, means every script-src entry
    // belongs to a file.
    ASSERT_EQ(ctx->assets.script_hashes().size(), 2u);
    for (const auto& file : ui::embedded_assets().files) EXPECT_TRUE(unpack(file)) << file.path;
}

TEST(Permissions, OnlyTheInterfacesWindowOperationsForOurWindowsAndOrigin) {
    TestAssets t;
    auto ctx = generate_context(t.assets);
    ASSERT_TRUE(ctx);
    const auto& perms = ctx->permissions;
    const std::set<std::string_view> allowed{"event:listen",        "event:unlisten",      "window:set_title",
                                             "window:inner_size",   "window:outer_position", "window:set_size",
                                             "window:set_position", "window:set_always_on_top"};
    for (auto op : allowed)
        for (auto window : {"main", "detached-panel", "locator-panel"}) {
            // The third argument says whether the request comes from the application's origin. The
            // same operation on the same window is refused without it.
            EXPECT_TRUE(perms.allows(op, window, true)) << op << " " << window;
            EXPECT_FALSE(perms.allows(op, window, false)) << op << " from another origin";
        }
    for (auto op : {"window:minimize", "window:maximize", "window:set_fullscreen", "window:start_dragging",
                    "window:create", "webview:create", "window:set_theme", "window:close", "event:emit",
                    "app:version", "path:resolve", "tray:new", ""})
        EXPECT_FALSE(perms.allows(op, "main", true)) << op;
    EXPECT_FALSE(perms.allows("window:set_title", "other-window", true));
    // Window labels are compared case-sensitively, so "Main" is not the main window.
    EXPECT_FALSE(perms.allows("window:set_title", "Main", true));
}

TEST(Bridge, ScriptCarriesTheKeyAsAStringLiteral) {
    // bridge_script replaces the @KEY@ placeholder with the key written as a quoted string, and no
    // placeholder is left behind.
    const auto script = bridge_script("0123456789abcdefghij");
    EXPECT_NE(script.find("const KEY = \"0123456789abcdefghij\";"), std::string::npos);
    EXPECT_EQ(script.find("@KEY@"), std::string::npos);
}

TEST(Bridge, MessageChecks) {
    const std::string key = "0123456789abcdefghij";
    const std::string page = "varnel://localhost/index.html?view=detached";
    struct Case {
        std::string message, uri, error;
    };
    const Case refused[] = {
        {R"({"kind":"invoke","key":"0123456789abcdefghij","cmd":"get_version"})", "https://example.com/",
         "invoke refused: the page is not an application page"},
        {R"({"kind":"invoke","key":"0123456789abcdefghij","cmd":"get_version"})", "varnel://evil/index.html",
         "invoke refused: the page is not an application page"},
        {R"({"kind":"invoke","key":"0123456789abcdefghij","cmd":"get_version"})", "",
         "invoke refused: the page is not an application page"},
        {R"({"kind":"invoke","key":"0123456789abcdefghiX","cmd":"get_version"})", page,
         "invoke refused: invalid invoke key"},
        {R"({"kind":"invoke","cmd":"get_version"})", page, "invoke refused: invalid invoke key"},
        {R"({"kind":"invoke","key":12,"cmd":"get_version"})", page, "invoke refused: invalid invoke key"},
        {R"(not json)", page, "invoke refused: malformed message"},
        {R"(["x"])", page, "invoke refused: malformed message"},
        {R"({"kind":"other","key":"0123456789abcdefghij","cmd":"x"})", page, "invoke refused: malformed message"},
        {R"({"kind":"invoke","key":"0123456789abcdefghij"})", page, "invoke refused: malformed message"},
        {R"({"kind":"invoke","key":"0123456789abcdefghij","cmd":"x","args":[1]})", page,
         "invalid args for command x: the arguments must be an object"},
        // Refused before anything recursive reads them.
        {R"({"kind":"invoke","key":"0123456789abcdefghij","cmd":"x","args":{"a":)" + std::string(10000, '[') +
             std::string(10000, ']') + "}}",
         page, "invoke refused: the arguments nest deeper than 127 levels"},
        {R"({"kind":"invoke","key":"0123456789abcdefghij","cmd":"x","args":{"a":")" + std::string(kMaxMessageBytes, 'x') +
             "\"}}",
         page, "invoke refused: the message is larger than 1048576 bytes"},
        {R"({"kind":"invoke","key":"0123456789abcdefghij","cmd":"x","cmd":"y"})", page, "invoke refused: malformed message"},
    };
    for (const auto& c : refused) {
        auto r = check_message(c.message, key, c.uri);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.error) << c.message;
    }

    auto invoke = check_message(R"({"kind":"invoke","key":"0123456789abcdefghij","cmd":"place_order",
        "args":{"symbol":"AAPL","quantity":100,"price":null}})", key, page);
    ASSERT_TRUE(invoke) << invoke.error();
    EXPECT_EQ(invoke->kind, BridgeRequest::Kind::Invoke);
    EXPECT_EQ(invoke->name, "place_order");
    EXPECT_EQ(invoke->args_json, R"({"symbol":"AAPL","quantity":100,"price":null})");  // keys keep their order

    // Nesting up to the limit (the argument object and 126 levels in it) passes; the arguments reach the
    // dispatcher as sent, a repeated key included.
    const std::string deep = std::string(126, '[') + std::string(126, ']');
    // The args object counts as one level and the 126 arrays add 126 more, so 127 levels pass. One
    // more array would fail.
    auto nested = check_message(R"({"kind":"invoke","key":"0123456789abcdefghij","cmd":"x","args":{"a":)" + deep + "}}",
                                key, page);
    ASSERT_TRUE(nested) << nested.error();
    // args comes before cmd and has spaces around it. The spaces are not part of args_json, but
    // the inner text, including the duplicate k, is passed on unchanged.
    auto repeated = check_message(
        R"({"kind":"invoke","key":"0123456789abcdefghij","args": {"s":{"k":1,"k":2}} ,"cmd":"save_order_settings"})", key,
        page);
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->args_json, R"({"s":{"k":1,"k":2}})");

    // An operation names itself with op rather than cmd. When args is absent, args_json becomes
    // "{}".
    auto no_args = check_message(R"({"kind":"op","key":"0123456789abcdefghij","op":"window:inner_size"})", key, page);
    ASSERT_TRUE(no_args);
    EXPECT_EQ(no_args->kind, BridgeRequest::Kind::Operation);
    EXPECT_EQ(no_args->args_json, "{}");
}

TEST(Bridge, WindowNumbersAreClampedBeforeTheCast) {
    const double nan = std::nan("");
    struct Case {
        double in;
        int extent, coordinate;
    } cases[] = {
        {1e300, 32767, 32767}, {-1e300, 1, -32767}, {nan, 1, -32767}, {0.4, 1, 0},
        {640.6, 641, 641},     {-20, 1, -20},       {32767.4, 32767, 32767}, {4e9, 32767, 32767},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(window_extent(c.in), c.extent) << c.in;
        EXPECT_EQ(window_coordinate(c.in), c.coordinate) << c.in;
    }
}

TEST(Bridge, CrashReloadsAreLimited) {
    using namespace std::chrono_literals;
    ReloadLimiter limit;
    // Starts an hour after the clock's epoch, so every time in this test lies after the epoch.
    const auto t0 = ReloadLimiter::Clock::time_point{} + 1h;
    EXPECT_TRUE(limit.allow(t0));
    EXPECT_TRUE(limit.allow(t0 + 1s));
    EXPECT_TRUE(limit.allow(t0 + 2s));
    // Three reloads fit in a minute. At t0+61s only t0+1s and t0+2s are left inside the last
    // minute, and the refused attempts at 3s and 59s were not counted, so a reload is allowed
    // again.
    EXPECT_FALSE(limit.allow(t0 + 3s));   // the fourth within a minute: the error page
    EXPECT_FALSE(limit.allow(t0 + 59s));
    EXPECT_TRUE(limit.allow(t0 + 61s));   // the first has left the minute
    EXPECT_NE(crash_page_html().find("stopped working"), std::string_view::npos);
}

TEST(Bridge, ApplicationPages) {
    EXPECT_EQ(app_page_url("index.html").value(), "varnel://localhost/index.html");
    EXPECT_EQ(app_page_url("index.html?view=locator").value(), "varnel://localhost/index.html?view=locator");
    // app_page_path removes the query or fragment and adds a leading slash: "sub/page.html#top"
    // gives "/sub/page.html".
    EXPECT_EQ(app_page_path("index.html?view=locator").value(), "/index.html");
    EXPECT_EQ(app_page_path("sub/page.html#top").value(), "/sub/page.html");
    // Refused forms include absolute paths, other schemes, protocol-relative addresses, ".."
    // segments anywhere, backslashes and quotes in the query.
    for (auto page : {"", "/index.html", "https://example.com/", "//example.com/x", "../secret", "a/../b.html",
                      "file:///etc/passwd", "javascript:alert(1)", "index.html?x=\"><script>", "a\\b.html"})
        EXPECT_FALSE(app_page_url(page)) << page;
    EXPECT_TRUE(is_app_uri("varnel://localhost/index.html"));
    // The host must be exactly localhost and a path must follow. A longer host name and user-info
    // before @ are both refused.
    EXPECT_FALSE(is_app_uri("varnel://localhost"));
    EXPECT_FALSE(is_app_uri("varnel://localhost.evil.com/index.html"));
    EXPECT_FALSE(is_app_uri("varnel://localhost@evil/index.html"));
}

TEST(Bridge, EventNames) {
    // Letters and digits from any script pass, along with '-', ':', '/' and '_'.
    for (auto ok : {"state-update", "window:resized", "a/b_c", "\u00fc", "\u0434\u0435\u043f\u0442-2", "\u6df1\u5ea6",
                    "\u0661\u0662", "\u2163"})
        EXPECT_TRUE(is_valid_event_name(ok)) << ok;
    // Refused: spaces, dots, quotes, non-breaking spaces, dashes outside ASCII, malformed UTF-8
    // and combining marks.
    for (auto bad : {"", "a b", "x');alert(1)//", "a.b", "\u00a0", "a\u2014b", "\xC3", "\xC0\xAF", "e\xCC\x81"})
        EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(ManagedState, OneObjectPerType) {
    // Every virtual member is stubbed, so manage and state are tested only as AppHandle implements
    // them.
    struct Dummy final : AppHandle {
        ShellResult emit(std::string_view, std::string) override { return {}; }
        ShellResult emit_to(std::string_view, std::string_view, std::string) override { return {}; }
        bool window_exists(std::string_view) override { return false; }
        ShellResult create_window(const WindowSpec&) override { return {}; }
        ShellResult show(std::string_view) override { return {}; }
        ShellResult hide(std::string_view) override { return {}; }
        ShellResult focus(std::string_view) override { return {}; }
        ShellResult set_always_on_top(std::string_view, bool) override { return {}; }
        ShellResult close(std::string_view) override { return {}; }
        void on_window_event(std::string_view, std::function<void(WindowEvent&)>) override {}
        void exit(int) override {}
    } handle;
    EXPECT_EQ(handle.state<int>(), nullptr);
    EXPECT_TRUE(handle.manage(std::make_shared<int>(7)));
    // A second object of a type already managed is refused and the first one stays, as the 7 read
    // below shows. Other types are stored side by side.
    EXPECT_FALSE(handle.manage(std::make_shared<int>(8)));
    EXPECT_TRUE(handle.manage(std::make_shared<std::string>("x")));
    EXPECT_EQ(*handle.state<int>(), 7);
    EXPECT_EQ(*handle.state<std::string>(), "x");
    EXPECT_EQ(command_not_found("frobnicate"), "Command frobnicate not found");
}

}  // namespace
}  // namespace varnel::shell
