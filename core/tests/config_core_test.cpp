// The trading core's configuration records, the older file's form, and the careful file writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/src/config/core_config.hpp"
#include "core/src/config/file_io.hpp"
#include "core/src/config/toml_write.hpp"
#include "core/tests/support/config_env.hpp"

using namespace varnel;
using namespace varnel::core;
using varnel::testing_support::read_file;
using varnel::testing_support::TempHome;
using varnel::testing_support::write_file;

namespace {

// Parses text and records a test failure carrying the parser's message if it is refused; it then
// returns an empty Config so the test can go on.
Config parse_ok(const std::string& text) {
    auto r = parse_core_config(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : Config{};
}

}  // namespace

TEST(CoreConfig, BuiltInHotkeys) {
    const std::vector<HotkeyBinding> expected = {
        {"Shift+!", "limit_buy", 1.0, std::nullopt}, {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},          {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(default_hotkeys(), expected);
    auto a = default_hotkeys();
    a.clear();
    EXPECT_EQ(default_hotkeys().size(), 6u);  // a fresh list each time
}

TEST(CoreConfig, ReadingDefaultsAndWidening) {
    // A file giving only the broker URL: every other field takes its default, the hotkey list
    // included.
    Config c = parse_ok("[broker]\nbase_url = \"https://x\"\n");
    EXPECT_EQ(c.broker.broker_type, BrokerType::DxTrade);
    EXPECT_FALSE(c.account.allow_live);
    EXPECT_FALSE(c.account.id);
    EXPECT_EQ(c.tui.refresh_ms, 100u);
    EXPECT_FALSE(c.tui.debug_log);
    EXPECT_EQ(c.hotkeys, default_hotkeys());

    // An explicit empty hotkeys array replaces the built-in list. The unknown key surprise is
    // ignored and a negative client_id is accepted. debug_log given as a string holds a path.
    c = parse_ok("hotkeys = []\n[broker]\nbase_url = \"u\"\nclient_id = -1\nbroker_type = \"ibkr\"\nsurprise = 42\n"
                 "[tui]\ndebug_log = \"t.log\"\n");
    EXPECT_TRUE(c.hotkeys.empty());
    EXPECT_EQ(c.broker.client_id, std::optional<std::int32_t>(-1));
    EXPECT_EQ(c.broker.broker_type, BrokerType::Ibkr);
    EXPECT_EQ(c.tui.refresh_ms, 100u);
    EXPECT_EQ(c.tui.debug_log, std::optional<std::string>("t.log"));

    // An integer quantity is widened to a double.
    c = parse_ok("[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"K\"\naction = \"a\"\nquantity = 1\n");
    ASSERT_EQ(c.hotkeys.size(), 1u);
    EXPECT_EQ(c.hotkeys[0].quantity, std::optional<double>(1.0));

    // The array form of a record.
    c = parse_ok("broker = [\"ibkr\", \"https://y\", \"127.0.0.1:4002\"]\n");
    // The elements fill the fields in order: type, base URL, gateway address. client_id stays
    // absent here.
    EXPECT_EQ(c.broker.base_url, "https://y");
    EXPECT_EQ(c.broker.gateway_address, std::optional<std::string>("127.0.0.1:4002"));
    EXPECT_FALSE(c.broker.client_id);
}

TEST(CoreConfig, RefusedFiles) {
    // Each case pairs a refused file with a fragment its error must contain. They cover missing
    // required fields, a case-sensitive variant name, integers out of range or of the wrong sign,
    // wrong value types, and a positional broker record of the wrong length or kind.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[account]\nallow_live = true\n", "missing field `broker`"},
        {"[broker]\nbroker_type = \"ibkr\"\n", "missing field `base_url`"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n", "unknown variant `IBKR`, expected `dxtrade` or `ibkr`"},
        {"[broker]\nbase_url = \"u\"\nclient_id = 2147483648\n", "expected i32"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"K\"\naction = \"a\"\nquantity = \"1\"\n",
         "invalid type: string \"1\", expected f64"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -5\n", "expected u64"},
        {"[broker]\nbase_url = \"u\"\n[account]\nallow_live = 1\n", "invalid type: integer `1`, expected a boolean"},
        {"broker = [\"dxtrade\"]\n", "invalid length 1, expected struct BrokerConfig with 6 elements"},
        {"broker = 1\n", "expected struct BrokerConfig"},
    };
    for (const auto& [text, message] : cases) {
        auto r = parse_core_config(text);
        ASSERT_FALSE(r.ok()) << text;
        // Only a fragment is matched, so wording added around it does not break the case.
        EXPECT_NE(r.error().find(message), std::string::npos) << text << "\n=> " << r.error();
    }
}

// A password typed without quotes must not reach the console in the warning about it.
TEST(CoreConfig, RefusedSecretsNeverShowTheirValue) {
    // Each non-string password, typed bare or as the last element of the positional record, must
    // be refused with a message that names only the kind of value found.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[broker]\nbase_url = \"u\"\npassword = 123456789\n",
         "invalid type: an integer, expected a string for key `broker.password`"},
        {"[broker]\nbase_url = \"u\"\npassword = 1234.5678\n", "invalid type: a floating point number, expected a string"},
        {"[broker]\nbase_url = \"u\"\npassword = true\n", "invalid type: a boolean, expected a string"},
        {"[broker]\nbase_url = \"u\"\npassword = 1979-05-27\n", "invalid type: a datetime, expected a string"},
        {"[broker]\nbase_url = \"u\"\npassword = [98765, \"x\"]\n", "invalid type: a sequence, expected a string"},
        {"broker = [\"dxtrade\", \"u\", \"g\", 1, \"name\", 24680]\n", "invalid type: an integer, expected a string"},
    };
    for (const auto& [text, message] : cases) {
        auto r = parse_core_config(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_NE(r.error().find(message), std::string::npos) << text << "\n=> " << r.error();
        // Every secret of every case is looked for in each message, so no value typed in any case
        // may appear in any refusal.
        for (const char* secret : {"123456789", "1234.5678", "true", "1979", "98765", "24680"})
            EXPECT_EQ(r.error().find(secret), std::string::npos) << r.error();
    }
    // Other keys still show what was found.
    auto other = parse_core_config("[broker]\nbase_url = \"u\"\nusername = 42\n");
    // username is not a secret, so its refusal quotes the value as `42`.
    EXPECT_NE(other.error().find("integer `42`"), std::string::npos);
}

TEST(CoreConfig, WrittenFormDropsTheLoginAndAbsentValues) {
    Config c = parse_ok("[broker]\nbase_url = \"https://x\"\nusername = \"alice\"\npassword = \"pw\"\n"
                        "[tui]\nrefresh_ms = 250\n");
    // The login is cleared in memory before writing; the checks below show that neither the value
    // nor the key name reaches the written text.
    c.broker.username.reset();
    c.broker.password.reset();
    c.theme = "dark";
    const std::string text = serialize_core_config(c);
    EXPECT_EQ(text.find("alice"), std::string::npos);
    EXPECT_EQ(text.find("username"), std::string::npos);
    EXPECT_EQ(text.find("gateway_address"), std::string::npos);
    EXPECT_EQ(text.find("client_id"), std::string::npos);
    // No account id was given, so no id line is written.
    EXPECT_EQ(text.find("id ="), std::string::npos);
    // The top-level theme key must come before every table, since in TOML a key written after a
    // table header belongs to that table.
    EXPECT_LT(text.find("theme = \"dark\""), text.find("[broker]"));
    EXPECT_LT(text.find("[broker]"), text.find("[account]"));
    EXPECT_LT(text.find("[account]"), text.find("[tui]"));
    EXPECT_LT(text.find("[tui]"), text.find("[[hotkeys]]"));
    EXPECT_NE(text.find("refresh_ms = 250"), std::string::npos);
    // The built-in hotkeys are still written, and floats keep a decimal point, so 1.0 reads back
    // as a float.
    EXPECT_NE(text.find("quantity = 1.0"), std::string::npos);
    EXPECT_NE(text.find("price_offset = 0.05"), std::string::npos);
    // A round trip through the written text gives back an equal Config.
    EXPECT_EQ(parse_ok(text), c);

    c.hotkeys.clear();
    // An empty hotkey list must be written in a form that reads back as empty, not as a missing
    // key that would bring back the built-in list.
    EXPECT_TRUE(parse_ok(serialize_core_config(c)).hotkeys.empty());
}

TEST(CoreConfig, OlderFilePathNeedsAKnownFolder) {
    TempHome home;
    // An absolute APPDATA wins. An empty or relative one is ignored and the configuration home is
    // used instead; with neither variable set, the path falls back to ~/.config.
    home.env().set("APPDATA", "/roaming");
    EXPECT_EQ(core_config_path().value(), std::filesystem::path("/roaming/varnel/config.toml"));
    home.env().set("APPDATA", "");
    EXPECT_EQ(core_config_path().value(), home.config_home() / "varnel" / "config.toml");
    home.env().set("APPDATA", "rel");
    EXPECT_EQ(core_config_path().value(), home.config_home() / "varnel" / "config.toml");
    home.env().set("APPDATA", std::nullopt);
    home.env().set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(core_config_path().value(), home.root() / "home" / ".config" / "varnel" / "config.toml");
}

TEST(TomlWrite, FloatsAndStrings) {
    using toml_write::format_float;
    EXPECT_EQ(format_float(1.0), "1.0");
    EXPECT_EQ(format_float(0.05), "0.05");
    EXPECT_EQ(format_float(-0.0), "-0.0");
    EXPECT_EQ(format_float(1e300), "1e+300");
    // Floats are written with enough digits to read back exactly, hence seventeen significant
    // digits for 0.1 + 0.2.
    EXPECT_EQ(format_float(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(toml_write::quote("a\"b\\c\x01\x7f"), std::optional<std::string>("\"a\\\"b\\\\c\\u0001\\u007F\""));
    // A lone lead byte is ill-formed UTF-8, and quote returns no value rather than writing it.
    EXPECT_FALSE(toml_write::quote("\xc3"));
}

// ---- careful file writes ----

TEST(ConfigFiles, AtomicWriteReplacesWholeOrNotAtAll) {
    TempHome home;
    const auto file = home.root() / "c.toml";
    // A new file is created with mode 0600.
    ASSERT_TRUE(write_file_atomically(file, "one").ok());
    EXPECT_EQ(read_file(file), "one");
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    AtomicWriteOptions fail;
    // The before_rename hook fails the write after the temporary file is made; the old contents
    // must survive and the temporary file must be gone, which the entry count checks.
    fail.before_rename = [](const std::filesystem::path&) -> Result<void, std::string> {
        return Err{std::string("interrupted")};
    };
    auto r = write_file_atomically(file, "two", fail);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "interrupted");
    EXPECT_EQ(read_file(file), "one");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.root())) ++entries;
    EXPECT_EQ(entries, 3u);  // home/, config/, c.toml

    // A folder where the file should be: the rename fails and nothing is left behind.
    std::filesystem::create_directories(home.root() / "d.toml");
    r = write_file_atomically(home.root() / "d.toml", "x");
    EXPECT_FALSE(r.ok());
    entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.root())) ++entries;
    // Four entries: the three above plus the d.toml folder itself, so no temporary file was left.
    EXPECT_EQ(entries, 4u);
}

TEST(ConfigFiles, LimitedReadAndBackup) {
    TempHome home;
    const auto file = home.root() / "c.toml";
    write_file(file, std::string(100, 'x'));
    // The limit is inclusive: a 100-byte file passes a limit of 100 and fails one of 99.
    EXPECT_EQ(read_file_limited(file, 100).value().size(), 100u);
    auto big = read_file_limited(file, 99);
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().find("larger than"), std::string::npos);
    // The default limit is used here; a missing file gives the system's text for ENOENT.
    auto missing = read_file_limited(home.root() / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");

    write_file(home.root() / "c.toml.bak", "older backup");
    // keep_backup overwrites an existing backup with the current file's contents.
    ASSERT_TRUE(keep_backup(file, home.root() / "c.toml.bak").ok());
    EXPECT_EQ(read_file(home.root() / "c.toml.bak"), std::string(100, 'x'));
    // Replacing the file afterwards leaves the backup as it was.
    ASSERT_TRUE(write_file_atomically(file, "new").ok());
    EXPECT_EQ(read_file(home.root() / "c.toml.bak"), std::string(100, 'x'));
}

TEST(ConfigFiles, ALinkToAFileNotThereYetIsSavedByCreatingIt) {
    TempHome home;
    const auto real = home.root() / "dotfiles" / "sub" / "config.toml";
    const auto link = home.root() / "config" / "config.toml";
    std::filesystem::create_directories(link.parent_path());
    // The link's target is relative to the link's own folder, and the target's folders do not
    // exist yet.
    std::filesystem::create_symlink("../dotfiles/sub/config.toml", link);  // relative, dangling
    // The write must follow the link, create the missing folders and the file at its target, and
    // leave the link in place.
    ASSERT_TRUE(write_file_atomically(link, "first").ok());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(real), "first");
    ASSERT_TRUE(write_file_atomically(link, "second").ok());
    EXPECT_EQ(read_file(real), "second");
}

// A backup and the folders we make are private whatever the umask: the older file may hold a login.
TEST(ConfigFiles, BackupsAndFoldersArePrivateWhateverTheUmask) {
    TempHome home;
    // A zero umask would leave new files and folders readable by others if the code relied on it;
    // the umask is restored before any assertion can return early.
    const mode_t old_umask = ::umask(0);
    const auto dir = home.root() / "made" / "here";
    auto made = create_private_directories(dir);
    const auto file = dir / "c.toml";
    write_file(file, "user text");
    ::chmod(file.c_str(), 0644);
    auto kept = keep_backup(file, dir / "c.toml.bak");
    ::umask(old_umask);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(kept.ok()) << kept.error();
    struct stat st {};
    for (const auto& d : {home.root() / "made", dir}) {
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    ASSERT_EQ(::stat((dir / "c.toml.bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(dir / "c.toml.bak"), "user text");

    // A file standing where a folder is needed is an error, not a folder that exists.
    auto blocked = create_private_directories(file);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), std::system_category().message(ENOTDIR));
}

TEST(ConfigFiles, LinkedFileIsReplacedWhereItLives) {
    TempHome home;
    const auto real = home.root() / "dotfiles" / "config.toml";
    const auto link = home.root() / "config" / "config.toml";
    write_file(real, "old");
    std::filesystem::create_symlink(real, link);
    // The backup is taken from the link's target, and the write replaces the target while keeping
    // the link.
    ASSERT_TRUE(keep_backup(link, home.root() / "config" / "config.toml.bak").ok());
    ASSERT_TRUE(write_file_atomically(link, "new").ok());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(real), "new");
    EXPECT_EQ(read_file(home.root() / "config" / "config.toml.bak"), "old");
}
