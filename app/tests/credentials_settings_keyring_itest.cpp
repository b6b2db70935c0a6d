// The settings commands on the real credential store (gnome-keyring in the test's private D-Bus
// session): the broker login and the depth-service API key, stored, masked and kept.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/src/config_cmds.hpp"
#include "app/tests/settings_fixture.hpp"

namespace varnel::app::settings_test {
namespace {

// A std::string copy of the mask, so it can be concatenated into the expected JSON fragments.
const std::string kMask(kSecretMask);

// The harness is built only after the four entries are cleared and destroyed before they are
// cleared again, so each test runs against an empty store.
class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a D-Bus session with an unlocked gnome-keyring (scripts/test provides one)";
        clear();
        h.emplace();
    }
    void TearDown() override {
        h.reset();
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) clear();
    }
    static void clear() {
        // The legacy API-key service is cleared here too, because the code under test is expected
        // never to delete it and a value left over would leak into the next test.
        const std::pair<std::string_view, std::string_view> entries[] = {
            {core::kCredentialService, "username"},
            {core::kCredentialService, "password"},
            {core::kL2ApiKeyService, core::kL2ApiKeyUser},
            {core::kL2ApiKeyLegacyService, core::kL2ApiKeyUser},
        };
        // Each entry is deleted until a delete fails, which removes duplicates and ends once
        // nothing is left.
        for (const auto& [service, user] : entries)
            while (core::credential_entry(service, user)->delete_credential().ok()) {
            }
    }
    // The user and password are spliced into the JSON unescaped, so test values must not contain
    // quotes or backslashes; a successful save replies "ok:null".
    std::string save_login(const std::string& user, const std::string& pass) {
        return h->call("save_config", R"({"config":{"base_url":"https://dx.example","username":")" + user +
                                          R"(","password":")" + pass + R"(","account_id":"","allow_live":false}})");
    }
    // Every L2 field is fixed except apiKey, so a test changes only the stored key.
    std::string save_key(const std::string& key) {
        return h->call("save_l2_settings",
                       R"({"remote":"wss://r/api/ws/l2","apiKey":")" + key +
                           R"(","protocol":"ws","quicUrl":"q","tunnelQuicUrl":"t","tunnelIbkrHost":"","brokerTunnel":false,)"
                           R"("luldEnabled":false,"marketDataSource":"ibkr"})");
    }
    std::optional<Harness> h;
};

TEST_F(Keyring, BrokerLoginIsStoredAndThePasswordNeverShown) {
    // With an empty store, both fields come back as empty strings rather than the mask.
    EXPECT_NE(h->call("get_config").find(R"("username":"","password":"")"), std::string::npos);

    ASSERT_EQ(save_login("alice", "s3cret"), "ok:null");
    auto creds = core::load_credentials();
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    EXPECT_EQ(creds->username, "alice");
    EXPECT_EQ(creds->password, "s3cret");
    const std::string shown = h->call("get_config");
    EXPECT_NE(shown.find(R"("username":"alice","password":")" + kMask + "\""), std::string::npos) << shown;
    EXPECT_EQ(shown.find("s3cret"), std::string::npos);
    // The login must stay out of the settings file: neither the password nor the user name is
    // written there.
    EXPECT_EQ(h->file_text()->find("s3cret"), std::string::npos);
    EXPECT_EQ(h->file_text()->find("alice"), std::string::npos);

    // Sending the mask back changes the user name only.
    ASSERT_EQ(save_login("alice2", kMask), "ok:null");
    creds = core::load_credentials();
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    EXPECT_EQ(creds->username, "alice2");
    EXPECT_EQ(creds->password, "s3cret");

    // Both empty: the stored login stays; an empty password is stored as such.
    ASSERT_EQ(save_login("", ""), "ok:null");
    EXPECT_EQ(core::load_credentials()->password, "s3cret");
    ASSERT_EQ(save_login("bob", ""), "ok:null");
    creds = core::load_credentials();
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    EXPECT_EQ(creds->username, "bob");
    EXPECT_EQ(creds->password, "");
    // The mask is shown only for a non-empty stored password; an empty one is shown as "".
    EXPECT_NE(h->call("get_config").find(R"("username":"bob","password":"")"), std::string::npos);
}

TEST_F(Keyring, ApiKeyIsStoredKeptAndDeleted) {
    EXPECT_NE(h->call("get_l2_settings").find(R"("api_key":"")"), std::string::npos);
    // Deleting a key that was never stored is no failure.
    ASSERT_EQ(save_key(""), "ok:null");

    ASSERT_EQ(save_key("key-one"), "ok:null");
    EXPECT_EQ(core::load_l2_api_key(), std::optional<std::string>("key-one"));
    const std::string shown = h->call("get_l2_settings");
    EXPECT_NE(shown.find(R"("api_key":")" + kMask + "\""), std::string::npos) << shown;
    EXPECT_EQ(shown.find("key-one"), std::string::npos);
    EXPECT_EQ(h->file_text()->find("key-one"), std::string::npos);

    // Sending the mask back keeps the stored key unchanged.
    ASSERT_EQ(save_key(kMask), "ok:null");
    EXPECT_EQ(core::load_l2_api_key(), std::optional<std::string>("key-one"));

    // The older tool's key shows through once ours is deleted, and is never deleted itself.
    ASSERT_TRUE(core::credential_entry(core::kL2ApiKeyLegacyService, core::kL2ApiKeyUser)->set_password("legacy").ok());
    ASSERT_EQ(save_key(""), "ok:null");
    EXPECT_EQ(core::load_l2_api_key(), std::optional<std::string>("legacy"));
    // A key read from the legacy service is masked in the same way as our own.
    EXPECT_NE(h->call("get_l2_settings").find(R"("api_key":")" + kMask + "\""), std::string::npos);
    ASSERT_EQ(save_key(kMask), "ok:null");
    EXPECT_EQ(core::load_l2_api_key(), std::optional<std::string>("legacy"));
    // Saving the mask does not copy the legacy key into our own service, which stays empty.
    EXPECT_FALSE(core::credential_entry(core::kL2ApiKeyService, core::kL2ApiKeyUser)->get_password().ok());
}

}  // namespace
}  // namespace varnel::app::settings_test
