// The credential store against a real Secret Service (gnome-keyring in a private D-Bus session).
#include <gtest/gtest.h>

#include <cstdlib>

#include <libsecret/secret.h>

#include "core/src/config/credentials.hpp"

using namespace varnel;
using namespace varnel::core;

namespace {

// The store's message when no item matches; tests compare whole messages built from it.
const char* const kNoEntry = "No matching entry found in secure storage";

// Deletes the login pair and the API key under both its current and its older service, calling
// delete_credential until it fails so that several matching items all go.
void clear_all() {
    for (auto [service, user] : {std::pair{kCredentialService, std::string_view("username")},
                                 std::pair{kCredentialService, std::string_view("password")},
                                 std::pair{kL2ApiKeyService, kL2ApiKeyUser},
                                 std::pair{kL2ApiKeyLegacyService, kL2ApiKeyUser}}) {
        auto entry = credential_entry(service, user);
        // ASSERT inside a void helper ends only this helper, not the calling test.
        ASSERT_TRUE(entry.ok());
        // Remove until nothing is left: another tool may have left several items.
        while (entry->delete_credential().ok()) {
        }
    }
}

// A schema with another name and one extra "target" attribute, kept in a function-local static so
// the returned pointer stays valid for every store call. The value-initialized struct leaves the
// unused attribute slots zeroed, which ends the attribute list.
const SecretSchema* other_tool_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.example.OtherTool";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Stores raw bytes the way another program might, bypassing our writer.
void store_raw(const char* service, const char* user, std::string_view bytes, bool extra_attribute) {
    GError* err = nullptr;
    // The length is passed explicitly, so zero bytes inside the data count as data.
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    if (extra_attribute) {
        // Attribute name and value pairs, ended by nullptr.
        secret_password_store_binary_sync(other_tool_schema(), SECRET_COLLECTION_DEFAULT, "other", value, nullptr,
                                          &err, "service", service, "username", user, "target", "default", nullptr);
    } else {
        static const SecretSchema generic = [] {
            SecretSchema s{};
            s.name = "org.freedesktop.Secret.Generic";
            s.flags = SECRET_SCHEMA_NONE;
            s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
            s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
            return s;
        }();
        secret_password_store_binary_sync(&generic, SECRET_COLLECTION_DEFAULT, "raw", value, nullptr, &err,
                                          "service", service, "username", user, nullptr);
    }
    secret_value_unref(value);
    // Any storage failure leaves err set and fails the helper.
    ASSERT_EQ(err, nullptr) << err->message;
}

// Runs only when a session bus address is set, and clears every entry before and after each test
// so that leftovers and test order do not matter.
class CredentialStore : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            GTEST_SKIP() << "needs a D-Bus session with an unlocked gnome-keyring (scripts/test provides one)";
        }
        clear_all();
    }
    void TearDown() override {
        // TearDown runs even after SetUp skips, so it checks the bus again before touching the
        // store.
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) clear_all();
    }
};

}  // namespace

// With nothing stored, the load gives a Config error made of the no-entry text plus the settings
// hint, and the key loads empty.
TEST_F(CredentialStore, NothingStoredGivesTheHint) {
    auto r = load_credentials();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(r.error().message(),
              std::string("Failed to load credentials: ") + kNoEntry +
                  " \u2014 No credentials saved. Open Settings and enter your broker username/password.");
    EXPECT_FALSE(load_l2_api_key());
}

TEST_F(CredentialStore, LoginRoundTrip) {
    // Non-ASCII letters, quotes, a backslash and dollar signs must come back unchanged.
    ASSERT_TRUE(save_credentials("alice@example.com", "pä$$ wörd \"x\" \\ 漢").ok());
    auto r = load_credentials();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->username, "alice@example.com");
    EXPECT_EQ(r->password, "pä$$ wörd \"x\" \\ 漢");

    // A later save replaces both.
    ASSERT_TRUE(save_credentials("bob", "").ok());
    r = load_credentials();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->username, "bob");
    EXPECT_EQ(r->password, "");  // an empty password is stored and read back without complaint
}

TEST_F(CredentialStore, LoginNameWithoutPassword) {
    // Only the username item exists, so the load fails at the password step, and that message
    // carries no hint.
    ASSERT_TRUE(credential_entry("username")->set_password("alice").ok());
    auto r = load_credentials();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("Failed to load password from keyring: ") + kNoEntry);
}

// An empty query with SECRET_SEARCH_ALL lists every item. Items under our services may carry only
// the service, username and schema attributes, and no secret may appear in any attribute value or
// label.
TEST_F(CredentialStore, SecretsAreNeverAttributes) {
    ASSERT_TRUE(save_credentials("alice-login", "s3cret-pw").ok());
    store_l2_api_key("key-123456");
    GError* err = nullptr;
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    GList* items = secret_service_search_sync(nullptr, nullptr, query,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL), nullptr, &err);
    g_hash_table_unref(query);
    ASSERT_EQ(err, nullptr);
    int ours = 0;
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        GHashTable* attrs = secret_item_get_attributes(item);
        const char* service = static_cast<const char*>(g_hash_table_lookup(attrs, "service"));
        if (service && (std::string_view(service) == kCredentialService || std::string_view(service) == kL2ApiKeyService)) {
            ++ours;
            GHashTableIter it;
            gpointer k, v;
            g_hash_table_iter_init(&it, attrs);
            while (g_hash_table_iter_next(&it, &k, &v)) {
                const std::string key(static_cast<const char*>(k)), value(static_cast<const char*>(v));
                EXPECT_TRUE(key == "service" || key == "username" || key == "xdg:schema") << key;
                for (const char* secret : {"alice-login", "s3cret-pw", "key-123456"}) {
                    EXPECT_EQ(value.find(secret), std::string::npos) << key << "=" << value;
                }
            }
            gchar* label = secret_item_get_label(item);
            for (const char* secret : {"alice-login", "s3cret-pw", "key-123456"}) {
                EXPECT_EQ(std::string(label).find(secret), std::string::npos) << label;
            }
            g_free(label);
        }
        // secret_item_get_attributes hands back its own reference to the table, which is released
        // here for every item, ours or not.
        g_hash_table_unref(attrs);
    }
    g_list_free_full(items, g_object_unref);
    // Three items: the username, the password and the API key; nothing is written under the older
    // key service.
    EXPECT_EQ(ours, 3);
}

// The key is read from the current service first and from the older service when that is empty.
// Storing an empty key deletes the current item only.
TEST_F(CredentialStore, ApiKeyWithFallbackToTheOlderService) {
    auto legacy = credential_entry(kL2ApiKeyLegacyService, kL2ApiKeyUser);
    ASSERT_TRUE(legacy.ok());
    ASSERT_TRUE(legacy->set_password("old-key").ok());
    EXPECT_EQ(load_l2_api_key(), std::optional<std::string>("old-key"));

    store_l2_api_key("new-key");
    EXPECT_EQ(load_l2_api_key(), std::optional<std::string>("new-key"));

    // Deleting the key brings the older one back; the older entry is never touched.
    store_l2_api_key("");
    EXPECT_EQ(load_l2_api_key(), std::optional<std::string>("old-key"));
    EXPECT_EQ(legacy->get_password().value(), "old-key");
    // Failing to read here shows that the empty store removed the item, not that it saved an empty
    // string.
    EXPECT_FALSE(credential_entry(kL2ApiKeyService, kL2ApiKeyUser)->get_password().ok());

    // Deleting what is not there is silent.
    store_l2_api_key("");
    ASSERT_TRUE(legacy->delete_credential().ok());
    EXPECT_FALSE(load_l2_api_key());

    // No length limit of another platform: a long key is kept whole.
    const std::string long_key(5000, 'k');
    store_l2_api_key(long_key);
    EXPECT_EQ(load_l2_api_key(), std::optional<std::string>(long_key));
}

// Items are found by their service and username attributes alone, whatever the schema name and any
// attributes beyond those two.
TEST_F(CredentialStore, EntriesWrittenByOtherToolsAreFound) {
    // Same attributes under another schema and with one more attribute, as another tool may write them.
    store_raw("varnel", "username", "carol", true);
    store_raw("varnel", "password", "pw", false);
    auto r = load_credentials();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->username, "carol");
    EXPECT_EQ(r->password, "pw");

    // Our own write wins over the other tool's item from then on.
    ASSERT_TRUE(save_credentials("dave", "pw2").ok());
    r = load_credentials();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->username, "dave");
}

TEST_F(CredentialStore, SecretThatIsNotUtf8) {
    // The username bytes, zero byte included, are not valid UTF-8, so the login load fails with
    // the encoding message and the keyring hint.
    store_raw("varnel", "username", std::string_view("\xff\xfe\x00x", 4), false);
    auto r = load_credentials();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Failed to load credentials: Data is not UTF-8 encoded \u2014 Check that your OS keyring service is running.");
    // A single byte that is not valid UTF-8 on its own, stored under the service and user given
    // literally; the key must then load as empty instead of failing.
    store_raw("varnel2-l2", "api-key", "\xc3", false);
    EXPECT_FALSE(load_l2_api_key());
}
