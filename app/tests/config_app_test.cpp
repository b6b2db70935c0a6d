// The application's configuration file: reading rules, the written form, loading and saving.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "app/src/app_config.hpp"
#include "core/src/config/credentials.hpp"
#include "core/tests/support/config_env.hpp"

using namespace varnel;
using namespace varnel::app;
using varnel::testing_support::read_file;
using varnel::testing_support::TempHome;
using varnel::testing_support::write_file;

namespace {

// The smallest document the reader accepts. The broker table with base_url is required, and
// everything else comes from defaults.
constexpr const char* kMinimal = "[broker]\nbase_url = \"https://dx.example\"\n";

// Records a test failure with the reader's message and returns a default config, so the test can
// go on.
Varnel2Config parse_ok(const std::string& text) {
    auto r = parse_app_config(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : Varnel2Config{};
}

// Returns the reader's error text, or an empty string when the text was wrongly accepted.
std::string parse_err(const std::string& text) {
    auto r = parse_app_config(text);
    EXPECT_FALSE(r.ok()) << "accepted: " << text;
    return r.ok() ? std::string() : r.error();
}

// Keeps only the permission bits, so a value compares directly with 0600.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(AppConfigRead, MinimalDocumentTakesEveryDefaultAndWritesThemAll) {
    Varnel2Config c = parse_ok(kMinimal);
    Varnel2Config expected;
    expected.broker.base_url = "https://dx.example";
    // Equal to a default config that differs only in base_url.
    EXPECT_EQ(c, expected);
    EXPECT_EQ(c.hotkeys.size(), 6u);
    EXPECT_EQ(c.l2.protocol, "quic");
    EXPECT_EQ(c.l2.remote, "wss://depth.quorvane.com/api/ws/l2");
    EXPECT_EQ(c.l2.quic_url, "quic://depth.quorvane.com:4433");
    EXPECT_EQ(c.l2.tunnel_quic_url, c.l2.quic_url);
    EXPECT_EQ(c.l2.market_data_source, "ibkr");
    EXPECT_EQ(c.ui.splash_timeout_secs, 60u);
    EXPECT_EQ(c.debug.log_file, "./varnel2-debug.log");

    // The written form lists every field with its value, including false flags and empty strings.
    auto text = serialize_app_config(c);
    ASSERT_TRUE(text.ok());
    const std::string& t = text.value();
    for (const char* key : {"depth = 10", "protocol = \"quic\"", "luld_enabled = false", "tunnel_ibkr_host = \"\"",
                            "broker_tunnel = false", "market_data_source = \"ibkr\"", "splash_timeout_secs = 60",
                            "auto_reconnect = false", "default_quantity = 1.0", "default_tif = \"DAY\"",
                            "close_price_offset = 0.0", "log_file = \"./varnel2-debug.log\"", "allow_live = false"}) {
        EXPECT_NE(t.find(key), std::string::npos) << key << "\n" << t;
    }
    // An unset top-level theme is left out rather than written as empty.
    EXPECT_EQ(t.find("theme"), std::string::npos);
    EXPECT_EQ(parse_ok(t), c);
}

TEST(AppConfigRead, WrittenFormKeepsDeclarationOrderAndPlainValuesFirst) {
    Varnel2Config c;
    c.broker.base_url = "https://dx.example";
    c.broker.broker_type = core::BrokerType::Ibkr;
    c.broker.client_id = -1;
    c.broker.username = "alice";
    c.broker.password = "hunter2";
    c.account.id = "ACC-1";
    c.hotkeys.clear();
    c.theme = "dark";
    c.ui.theme = "";
    auto text = serialize_app_config(c);
    ASSERT_TRUE(text.ok());
    const std::string& t = text.value();
    // Login credentials are never written to the file.
    EXPECT_EQ(t.find("alice"), std::string::npos);
    EXPECT_EQ(t.find("hunter2"), std::string::npos);
    EXPECT_EQ(t.find("gateway_address"), std::string::npos);
    // Top-level plain values such as hotkeys and theme come before any table, and the tables
    // follow their declaration order.
    const std::vector<std::string> order = {"hotkeys = []", "theme = \"dark\"", "[broker]", "broker_type = \"ibkr\"",
                                            "base_url", "client_id = -1", "[account]", "id = \"ACC-1\"", "[l2]",
                                            "[ui]", "theme = \"\"", "[orders]", "[debug]"};
    // at moves past each match, so every piece must come after the one before it.
    size_t at = 0;
    for (const auto& piece : order) {
        size_t found = t.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << " out of order in\n" << t;
        at = found + piece.size();
    }
    Varnel2Config back = parse_ok(t);
    // The credentials were not written, so they are cleared before comparing with what was read
    // back.
    c.broker.username.reset();
    c.broker.password.reset();
    EXPECT_EQ(back, c);
    EXPECT_TRUE(back.hotkeys.empty());
    ASSERT_TRUE(back.ui.theme.has_value());
    // An empty ui theme reads back as a present empty string, not as missing.
    EXPECT_EQ(*back.ui.theme, "");
}

TEST(AppConfigRead, RoundTripKeepsAwkwardTextsAndNumbers) {
    Varnel2Config c;
    // The string mixes a quote, a backslash, a tab, a newline, a control byte and non-ASCII text,
    // all of which must survive quoting.
    c.broker.base_url = "https://dx.example/\"quoted\"\\path\ttab\nline\x7f é 漢";
    c.hotkeys = {{"Ctrl+\"", "limit_buy", 0.1, -0.05}, {"Alt+=", "close_half", std::nullopt, 1e-7},
                 {"x", "y", 1e21, std::nullopt}};
    c.orders.default_quantity = 100.0;
    c.orders.close_price_offset = -0.3;
    c.l2.depth = 30;
    auto text = serialize_app_config(c);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text.value().find("quantity = 0.1"), std::string::npos);
    EXPECT_NE(text.value().find("price_offset = -0.05"), std::string::npos);
    // A whole float is written with ".0", so it reads back as a float and not as an integer.
    EXPECT_NE(text.value().find("default_quantity = 100.0"), std::string::npos);
    EXPECT_EQ(parse_ok(text.value()), c);
}

TEST(AppConfigRead, TextThatIsNotUtf8CannotBeWritten) {
    Varnel2Config c;
    c.broker.base_url = "bad \xff byte";
    auto text = serialize_app_config(c);
    ASSERT_FALSE(text.ok());
    // The error names the field that holds the bad bytes.
    EXPECT_NE(text.error().find("base_url"), std::string::npos);
}

TEST(AppConfigRead, SectionsAndKeys) {
    std::string base = kMinimal;
    // Only depth given: the rest of [l2] defaults.
    Varnel2Config c = parse_ok(base + "[l2]\ndepth = 20\n");
    L2Config l2;
    l2.depth = 20;
    EXPECT_EQ(c.l2, l2);
    // Unknown keys and tables are skipped.
    c = parse_ok("x = 1\n[tui]\nrefresh_ms = 5\n" + base + "extra = 7\n[l2]\nwhat = \"?\"\n");
    EXPECT_EQ(c.l2, L2Config{});
    // Integer for a float key widens.
    c = parse_ok(base + "[orders]\ndefault_quantity = 2\n");
    EXPECT_EQ(c.orders.default_quantity, 2.0);
    // Array forms: values in declaration order, missing trailing values default, extras ignored.
    c = parse_ok("ui = [\"dark\", 30]\norders = [\"market\", 100.0, \"GTC\"]\ndebug = []\n" + base);
    EXPECT_EQ(c.ui.theme, std::optional<std::string>("dark"));
    EXPECT_EQ(c.ui.splash_timeout_secs, 30u);
    // Fields not given in the shorter array take their defaults.
    EXPECT_FALSE(c.ui.auto_connect_broker);
    EXPECT_EQ(c.orders.default_order_type, "market");
    EXPECT_EQ(c.orders.default_quantity, 100.0);
    EXPECT_EQ(c.orders.default_tif, "GTC");
    EXPECT_EQ(c.orders.close_order_type, "limit");
    EXPECT_EQ(c.debug, DebugConfig{});
    c = parse_ok("debug = [\"a.log\", 1, true]\n" + base);
    EXPECT_EQ(c.debug.log_file, "a.log");
    // Empty section equals a missing one; empty hotkey list stays empty; case is kept.
    c = parse_ok("hotkeys = []\n" + base + "[ui]\n[l2]\nprotocol = \"QUIC\"\n");
    EXPECT_EQ(c.ui, UiConfig{});
    EXPECT_TRUE(c.hotkeys.empty());
    EXPECT_EQ(c.l2.protocol, "QUIC");
    // Hotkeys in file order, inline and array forms.
    c = parse_ok("hotkeys = [{key = \"A\", action = \"a\", quantity = 3}, [\"B\", \"b\", 1.5, 0.25]]\n" + base);
    ASSERT_EQ(c.hotkeys.size(), 2u);
    EXPECT_EQ(c.hotkeys[0], (HotkeyBinding{"A", "a", 3.0, std::nullopt}));
    EXPECT_EQ(c.hotkeys[1], (HotkeyBinding{"B", "b", 1.5, 0.25}));
}

TEST(AppConfigRead, RefusedDocumentsNameTheReason) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string base = kMinimal;
    // Each case pairs a document with part of the message it must produce.
    const std::vector<Case> cases = {
        {"[l2]\ndepth = 20\n", "missing field `broker`"},
        {"[broker]\nbroker_type = \"ibkr\"\n", "missing field `base_url`"},
        {base + "[l2]\ndepth = -1\n", "invalid value: integer `-1`, expected u64"},
        {base + "[ui]\nsplash_timeout_secs = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
        {base + "[l2]\nluld_enabled = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
        {"l2 = 5\n" + base, "invalid type: integer `5`, expected struct L2Config"},
        {base + "[[l2]]\ndepth = 5\n", "invalid type: map, expected u64"},
        {base + "[orders]\ndefault_quantity = \"1\"\n", "invalid type: string \"1\", expected f64"},
        {"theme = 3\n" + base, "invalid type: integer `3`, expected a string"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n", "unknown variant `IBKR`, expected `dxtrade` or `ibkr`"},
        {"[broker]\nbase_url = \"u\"\nclient_id = 2147483648\n", "invalid value: integer `2147483648`, expected i32"},
        {base + "[[hotkeys]]\nkey = \"A\"\n", "missing field `action`"},
        {"hotkeys = [[\"A\"]]\n" + base, "invalid length 1, expected struct HotkeyBinding with 4 elements"},
        {"hotkeys = {}\n" + base, "invalid type: map, expected a sequence"},
        {base + "[[hotkeys]]\nkey = \"A\"\naction = \"a\"\nquantity = \"1\"\n", "invalid type: string \"1\", expected f64"},
    };
    for (const auto& c : cases) {
        std::string err = parse_err(c.text);
        EXPECT_NE(err.find(c.message), std::string::npos) << "for:\n" << c.text << "got: " << err;
    }
    // Where the refused value is, for the user who has to find it.
    std::string err = parse_err(base + "[l2]\ndepth = -1\n");
    EXPECT_NE(err.find("l2.depth"), std::string::npos) << err;
    EXPECT_NE(err.find("line 4"), std::string::npos) << err;
}

TEST(AppConfigRead, BrokenTextIsRefusedWithTheReadersMessage) {
    const std::string base = kMinimal;
    // The texts are a repeated table, a repeated key, an unclosed header, an unterminated string,
    // raw binary and 300 open brackets. Each must be refused with some message.
    for (const std::string& text : {base + "[broker]\nbase_url = \"again\"\n", base + "[l2]\ndepth = 1\ndepth = 2\n",
                                    base + "[l2\n", std::string("[broker]\nbase_url = \"trunc"),
                                    std::string("\x00\x01\x02\xff", 4), base + "x = " + std::string(300, '[')}) {
        auto r = parse_app_config(text);
        EXPECT_FALSE(r.ok());
        if (!r.ok()) {
            EXPECT_FALSE(r.error().empty());
        }
    }
}

// ---- files ----

class AppConfigFiles : public ::testing::Test {
protected:
    TempHome home;
    std::filesystem::path app_file() const { return home.config_home() / "quorvane" / "varnel2" / "config.toml"; }
    std::filesystem::path core_file() const { return home.config_home() / "varnel" / "config.toml"; }
};

// With XDG_CONFIG_HOME set, both paths lie under it.
TEST_F(AppConfigFiles, LocationsFollowXdgAndApplicationData) {
    EXPECT_EQ(app_config_path(), app_file());
    EXPECT_EQ(core::core_config_path().value(), core_file());
    home.env().set("XDG_CONFIG_HOME", std::nullopt);
    // Without XDG_CONFIG_HOME, the folder falls back to HOME/.config.
    EXPECT_EQ(app_config_dir(), home.root() / "home" / ".config" / "quorvane" / "varnel2");
    // A relative XDG_CONFIG_HOME is not a base folder.
    home.env().set("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(app_config_dir(), home.root() / "home" / ".config" / "quorvane" / "varnel2");
    home.env().set("XDG_CONFIG_HOME", home.config_home().string());

    // An absolute APPDATA decides the older file's path.
    home.env().set("APPDATA", "/srv/roaming");
    EXPECT_EQ(core::core_config_path().value(), std::filesystem::path("/srv/roaming/varnel/config.toml"));
    // Empty or relative APPDATA would name a file under whatever the current folder is: not used.
    for (const char* bad : {"", "relative", "./x"}) {
        home.env().set("APPDATA", std::string(bad));
        EXPECT_EQ(core::core_config_path().value(), core_file()) << bad;
    }
}

// Loading on a machine with no files returns defaults and creates no folder.
TEST_F(AppConfigFiles, CleanMachineGivesDefaultsAndCreatesNothing) {
    Varnel2Config c = load_app_config();
    EXPECT_EQ(c, Varnel2Config::defaults());
    EXPECT_EQ(c.broker.base_url, "");
    EXPECT_FALSE(std::filesystem::exists(home.config_home() / "quorvane"));
    EXPECT_FALSE(std::filesystem::exists(home.config_home() / "varnel"));
}

TEST_F(AppConfigFiles, SaveCreatesFoldersWritesMode0600AndReadsBack) {
    Varnel2Config c;
    c.broker.base_url = "https://dx.example";
    c.orders.default_tif = "GTC";
    ASSERT_TRUE(save_app_config(c).ok());
    EXPECT_EQ(mode_of(app_file()), 0600u);
    EXPECT_EQ(load_app_config(), c);
    // Only the file itself is left in the folder: no temporary files.
    size_t entries = 0;
    // Counts what is in the folder. Exactly one entry means no temporary file was left.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(app_file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
    // Saving again over an existing file with looser permissions makes it private too.
    ::chmod(app_file().c_str(), 0644);
    c.orders.default_tif = "DAY";
    ASSERT_TRUE(save_app_config(c).ok());
    EXPECT_EQ(mode_of(app_file()), 0600u);
    EXPECT_EQ(load_app_config(), c);
}

TEST_F(AppConfigFiles, SaveThatFailsAfterWritingTheTemporaryFileLeavesTheOldFileWhole) {
    Varnel2Config old_cfg;
    old_cfg.broker.base_url = "https://old.example";
    old_cfg.hotkeys = {{"F1", "limit_buy", 7.0, std::nullopt}};
    ASSERT_TRUE(save_app_config(old_cfg).ok());
    const std::string before = read_file(app_file());

    Varnel2Config new_cfg = old_cfg;
    new_cfg.broker.base_url = "https://new.example";
    std::filesystem::path seen_temp;
    core::AtomicWriteOptions crash;
    // Runs between writing the temporary file and renaming it. Returning an error acts as a
    // failure at that moment.
    crash.before_rename = [&](const std::filesystem::path& temp) -> Result<void, std::string> {
        seen_temp = temp;
        // The whole new text is already on disk beside the old file when the "crash" comes.
        EXPECT_NE(read_file(temp).find("https://new.example"), std::string::npos);
        EXPECT_EQ(seen_temp.parent_path(), app_file().parent_path());
        return Err{std::string("No space left on device")};
    };
    auto r = save_app_config_at(app_file(), new_cfg, crash);
    ASSERT_FALSE(r.ok());
    // The hook's message is wrapped as "Failed to write config: ".
    EXPECT_EQ(r.error(), "Failed to write config: No space left on device");
    EXPECT_EQ(read_file(app_file()), before);
    // The temporary file is removed after the failure, and the old file is byte for byte as
    // before.
    EXPECT_FALSE(std::filesystem::exists(seen_temp));
    EXPECT_EQ(load_app_config(), old_cfg);
}

TEST_F(AppConfigFiles, SaveErrorsCarryTheSystemMessage) {
    // The folder cannot be created: a file stands where it should be.
    write_file(home.config_home() / "quorvane", "not a folder");
    Varnel2Config c;
    auto r = save_app_config(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to create config dir: ", 0), 0u) << r.error();
    std::filesystem::remove(home.config_home() / "quorvane");

    // The disk takes no more: the old file stays whole and no temporary file is left.
    std::filesystem::create_directories(app_file().parent_path());
    Varnel2Config old_cfg;
    old_cfg.broker.base_url = "https://old.example";
    ASSERT_TRUE(save_app_config(old_cfg).ok());
    const std::string before = read_file(app_file());
    {
        // Limits file size to 16 bytes while the save runs. The write fails with the system's
        // "File too large".
        varnel::testing_support::FileSizeLimit limit(16);
        r = save_app_config(c);
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to write config: File too large");
    EXPECT_EQ(read_file(app_file()), before);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(app_file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);

    // No home folder at all.
    home.env().set("XDG_CONFIG_HOME", std::nullopt);
    home.env().set("HOME", "relative");
    // Runs only when no config folder can be found. With a relative HOME, a home found elsewhere
    // would make the check meaningless.
    if (!app_config_dir()) {  // the password database may still know a home
        r = save_app_config(c);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Could not determine config directory");
    }
}

TEST_F(AppConfigFiles, UnreadableFileIsSkippedKeptAsBackupAndNeverLost) {
    // Valid TOML but refused (no base_url), with settings the user wrote.
    const std::string user_text = "# my settings\n[broker]\nbroker_type = \"ibkr\"\n[[hotkeys]]\nkey = \"F9\"\naction = \"x\"\n";
    write_file(app_file(), user_text);
    std::ostringstream log;
    auto previous = spdlog::default_logger();
    // Sends log output to a string so the warning can be counted and read. The earlier logger is
    // restored right after loading.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
    Varnel2Config c = load_app_config();
    spdlog::set_default_logger(previous);
    // One WARN line naming the file and the reason.
    const std::string logged = log.str();
    // Exactly one line was logged, and it names the file and the reader's reason.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(logged.find("[warning]"), std::string::npos) << logged;
    EXPECT_NE(logged.find(app_file().string()), std::string::npos) << logged;
    EXPECT_NE(logged.find("missing field `base_url`"), std::string::npos) << logged;
    EXPECT_EQ(c, Varnel2Config::defaults());
    EXPECT_EQ(read_file(app_file()), user_text);  // loading leaves it alone
    // Loading makes no backup and leaves the refused file as it is.
    EXPECT_FALSE(std::filesystem::exists(app_file().string() + ".bak"));

    c.orders.default_tif = "GTC";
    ASSERT_TRUE(save_app_config(c).ok());
    // The first save over a refused file keeps its text as ".bak" before writing.
    EXPECT_EQ(read_file(app_file().string() + ".bak"), user_text);
    EXPECT_EQ(load_app_config(), c);

    // A later save over a good file keeps the backup as it is.
    c.orders.default_tif = "DAY";
    ASSERT_TRUE(save_app_config(c).ok());
    // Saving over a good file does not replace the backup.
    EXPECT_EQ(read_file(app_file().string() + ".bak"), user_text);
}

TEST_F(AppConfigFiles, BinaryTruncatedAndHugeFilesFallBackAndAreKept) {
    // A binary header, a cut-off string, and a file larger than kMaxConfigFileBytes.
    const std::vector<std::string> bad = {
        std::string("\x89PNG\r\n\x1a\n\x00\x00", 10),
        "[broker]\nbase_url = \"https://dx.exa",
        std::string(core::kMaxConfigFileBytes + 10, '#'),
    };
    for (const auto& text : bad) {
        write_file(app_file(), text);
        EXPECT_EQ(load_app_config(), Varnel2Config::defaults());
        // The refused file keeps its full size after loading.
        EXPECT_EQ(read_file(app_file()).size(), text.size());
        ASSERT_TRUE(save_app_config(Varnel2Config::defaults()).ok());
        EXPECT_EQ(read_file(app_file().string() + ".bak"), text);
    }
}

TEST_F(AppConfigFiles, ValidApplicationFileWinsOverTheOlderFile) {
    Varnel2Config mine;
    mine.broker.base_url = "https://mine.example";
    ASSERT_TRUE(save_app_config(mine).ok());
    const std::string older = "[broker]\nbase_url = \"https://old.example\"\nusername = \"u\"\npassword = \"p\"\n";
    write_file(core_file(), older);
    // A valid app file is used as is, and the older file is neither read into it nor changed.
    EXPECT_EQ(load_app_config(), mine);
    EXPECT_EQ(read_file(core_file()), older);
}

TEST_F(AppConfigFiles, OlderFileIsConvertedWithoutTheTuiTable) {
    write_file(core_file(),
               "theme = \"light\"\n[broker]\nbase_url = \"https://old.example\"\ngateway_address = \"h:1\"\n"
               "[account]\nid = \"A1\"\nallow_live = true\n[tui]\nrefresh_ms = 250\ndebug_log = \"x.log\"\n"
               "hotkeys = []\n");
    // The `hotkeys = []` after [tui] belongs to the tui table: the list is the built-in one.
    Varnel2Config c = load_app_config();
    // The older file's broker, account and theme carry over, while the tui table is dropped.
    EXPECT_EQ(c.broker.base_url, "https://old.example");
    EXPECT_EQ(c.broker.gateway_address, std::optional<std::string>("h:1"));
    EXPECT_EQ(c.account.id, std::optional<std::string>("A1"));
    EXPECT_TRUE(c.account.allow_live);
    EXPECT_EQ(c.theme, std::optional<std::string>("light"));
    EXPECT_EQ(c.hotkeys, core::default_hotkeys());
    EXPECT_EQ(c.l2, L2Config{});
    EXPECT_EQ(c.debug, DebugConfig{});
    // The converted config is not written out by loading.
    EXPECT_FALSE(std::filesystem::exists(app_file()));
}

TEST_F(AppConfigFiles, OlderFileUnderAppdata) {
    home.env().set("APPDATA", (home.root() / "roaming").string());
    write_file(home.root() / "roaming" / "varnel" / "config.toml", "[broker]\nbase_url = \"https://appdata.example\"\n");
    write_file(core_file(), "[broker]\nbase_url = \"https://xdg.example\"\n");
    // A usable APPDATA wins over the XDG older file. An empty APPDATA falls back to the XDG one.
    EXPECT_EQ(load_app_config().broker.base_url, "https://appdata.example");
    home.env().set("APPDATA", "");
    EXPECT_EQ(load_app_config().broker.base_url, "https://xdg.example");
}

TEST_F(AppConfigFiles, OlderFileWithHalfALoginIsNotTouched) {
    const std::string text = "[broker]\nbase_url = \"https://old.example\"\nusername = \"u\"\npassword = \"\"\n";
    write_file(core_file(), text);
    Varnel2Config c = load_app_config();
    EXPECT_EQ(c.broker.base_url, "https://old.example");
    // With an empty password, neither credential is carried over, and the older file stays
    // unchanged.
    EXPECT_FALSE(c.broker.username.has_value());
    EXPECT_FALSE(c.broker.password.has_value());
    EXPECT_EQ(read_file(core_file()), text);
}

TEST_F(AppConfigFiles, BrokenOlderFileGivesDefaults) {
    write_file(core_file(), "[account]\nallow_live = true\n");
    // The older file has no broker table, so it is refused and defaults are used.
    EXPECT_EQ(load_app_config(), Varnel2Config::defaults());
}
