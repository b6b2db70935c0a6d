// Start-up migration of the broker login out of the trading core's older file into the real credential
// store (gnome-keyring in a private D-Bus session).
#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>

#include "app/src/app_config.hpp"
#include "core/src/config/credentials.hpp"
#include "core/tests/support/config_env.hpp"

using namespace varnel;
using namespace varnel::app;
using varnel::testing_support::read_file;
using varnel::testing_support::TempHome;
using varnel::testing_support::write_file;

namespace {

// Older-format file that mixes a leading comment, a top-level theme, the broker login, an account,
// a tui setting and one hotkey, so the tests can check which parts survive the rewrite and which
// are dropped.
const std::string kOlder =
    "# my trading setup\ntheme = \"dark\"\n[broker]\nbase_url = \"https://dx.example\"\nusername = \"alice\"\n"
    "password = \"s3cret\"\n[account]\nid = \"ACC7\"\n[tui]\nrefresh_ms = 250\n[[hotkeys]]\nkey = \"F1\"\n"
    "action = \"limit_buy\"\nquantity = 5\n";

// Each test starts and ends with no broker login in the store, so a login left by an earlier test
// or run cannot make a migration look successful.
class Migration : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            GTEST_SKIP() << "needs a D-Bus session with an unlocked gnome-keyring (scripts/test provides one)";
        }
        clear();
    }
    void TearDown() override {
        // gtest still runs TearDown after SetUp skips, so the store is only touched when a session
        // bus is configured.
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) clear();
    }
    static void clear() {
        for (const char* user : {"username", "password"}) {
            // Deletes repeatedly until a delete fails, so duplicate entries under one user name
            // are all removed; failure, including having nothing left to delete, ends the loop.
            while (core::credential_entry(user)->delete_credential().ok()) {
            }
        }
    }
    // The older file that migration reads and rewrites in place.
    std::filesystem::path core_file() const { return home.config_home() / "varnel" / "config.toml"; }
    // The application's own file, which migration must not create.
    std::filesystem::path app_file() const { return home.config_home() / "quorvane" / "varnel2" / "config.toml"; }
    TempHome home;
};

}  // namespace

TEST_F(Migration, LoginMovesIntoTheStoreAndLeavesTheFile) {
    write_file(core_file(), kOlder);
    Varnel2Config c = load_app_config();

    auto creds = core::load_credentials();
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    EXPECT_EQ(creds->username, "alice");
    EXPECT_EQ(creds->password, "s3cret");

    const std::string rewritten = read_file(core_file());
    EXPECT_EQ(rewritten.find("alice"), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find("s3cret"), std::string::npos) << rewritten;
    // The rewrite keeps settings but drops comments, as the leading comment is asserted gone while
    // refresh_ms stays.
    EXPECT_EQ(rewritten.find("# my trading setup"), std::string::npos);
    EXPECT_NE(rewritten.find("refresh_ms = 250"), std::string::npos);
    struct stat st {};
    ::stat(core_file().c_str(), &st);
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(c.broker.base_url, "https://dx.example");
    EXPECT_FALSE(c.broker.username || c.broker.password);
    EXPECT_EQ(c.account.id, std::optional<std::string>("ACC7"));
    EXPECT_EQ(c.theme, std::optional<std::string>("dark"));
    ASSERT_EQ(c.hotkeys.size(), 1u);
    EXPECT_EQ(c.hotkeys[0].quantity, std::optional<double>(5.0));
    // The older file has no l2 or ui section, so both come out as their default values.
    EXPECT_EQ(c.l2, L2Config{});
    EXPECT_EQ(c.ui, UiConfig{});
    EXPECT_FALSE(std::filesystem::exists(app_file()));

    // The next start reads the rewritten file and migrates nothing.
    EXPECT_EQ(load_app_config(), c);
}

// FileSizeLimit(16) is active only inside the block, so the rewrite fails while the store write
// has already succeeded; the older file must then be byte-for-byte unchanged.
TEST_F(Migration, RewriteFailureKeepsTheStoredLoginAndTheFile) {
    write_file(core_file(), kOlder);
    Varnel2Config c;
    {
        varnel::testing_support::FileSizeLimit limit(16);  // the rewrite cannot be written
        c = load_app_config();
    }
    EXPECT_EQ(c.broker.base_url, "https://dx.example");
    EXPECT_EQ(read_file(core_file()), kOlder);
    auto creds = core::load_credentials();
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    EXPECT_EQ(creds->username, "alice");
    // No temporary file is left beside it.
    size_t entries = 0;
    // The directory holds only config.toml, so any temporary file left by the failed write makes
    // the count 2.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(core_file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}
