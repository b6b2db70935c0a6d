// The credential operations' order of reads and writes and their messages for store failures that a
// real Secret Service cannot be made to give on demand.
#include <gtest/gtest.h>

#include "core/src/config/credentials.hpp"
#include "testing/src/fake_secret_store.hpp"

using namespace varnel;
using namespace varnel::core;
using varnel::testing::FakeSecretStore;

namespace {

// Swaps a fake secret store in for each test and restores the previous backend afterwards, so
// failures can be injected per call while other tests keep their own store.
class CredentialsWithFakeStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous backend is saved before the swap so TearDown can put it back even if a test
        // installs another store.
        previous_ = secret_backend();
        set_secret_backend(store_);
    }
    void TearDown() override { set_secret_backend(previous_); }
    std::shared_ptr<FakeSecretStore> store_ = std::make_shared<FakeSecretStore>();
    std::shared_ptr<SecretBackend> previous_;
};

}  // namespace

TEST(StoreError, Descriptions) {
    using K = StoreError::Kind;
    EXPECT_EQ(StoreError::no_entry().description(), "No matching entry found in secure storage");
    EXPECT_EQ(StoreError::no_access("d").description(), "Couldn't access platform secure storage: d");
    EXPECT_EQ(StoreError::platform("d").description(), "Platform secure storage failure: d");
    EXPECT_EQ(StoreError::bad_encoding().description(), "Data is not UTF-8 encoded");
    // The other kinds carry two strings, read as attribute name and limit, name and reason, or
    // match count and details.
    EXPECT_EQ((StoreError{K::TooLong, "a", "9"}).description(), "Attribute 'a' is longer than platform limit of 9 chars");
    EXPECT_EQ((StoreError{K::Invalid, "a", "why"}).description(), "Attribute a is invalid: why");
    EXPECT_EQ((StoreError{K::Ambiguous, "2", "x"}).description(), "Entry is matched by 2 credentials: x");
}

TEST_F(CredentialsWithFakeStore, FailedLoginNameReadStopsBeforeThePassword) {
    store_->put("varnel", "password", "pw");
    // Only the login-name read fails; the password entry exists but must never be asked for, which
    // the call log checks.
    store_->fail("read", "varnel", "username", StoreError::platform("org.freedesktop.DBus.Error.Failed: boom"));
    auto r = load_credentials();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Failed to load credentials: Platform secure storage failure: org.freedesktop.DBus.Error.Failed: boom "
              "\u2014 Check that your OS keyring service is running.");
    for (const auto& c : store_->calls()) EXPECT_NE(c.user, "password");
}

TEST_F(CredentialsWithFakeStore, PasswordReadFailureHasNoHint) {
    store_->put("varnel", "username", "u");
    store_->fail("read", "varnel", "password", StoreError::no_access("locked"));
    auto r = load_credentials();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Failed to load password from keyring: Couldn't access platform secure storage: locked");
}

TEST_F(CredentialsWithFakeStore, SaveStopsAtTheFirstFailedWrite) {
    store_->put("varnel", "username", "old-user");
    store_->put("varnel", "password", "old-pw");
    // The login name is written first, so its failure leaves the old password untouched.
    store_->fail("write", "varnel", "username", StoreError::platform("x"));
    auto r = save_credentials("new-user", "new-pw");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(r.error().message(), "Failed to save username to keyring: Platform secure storage failure: x");
    EXPECT_EQ(store_->get("varnel", "password"), std::optional<std::string>("old-pw"));

    // A failed password write leaves the new login name stored.
    auto fresh = std::make_shared<FakeSecretStore>();
    // A second, empty store isolates the password-write case; TearDown still restores the backend
    // saved in SetUp.
    set_secret_backend(fresh);
    fresh->fail("write", "varnel", "password", StoreError::platform("y"));
    r = save_credentials("new-user", "new-pw");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to save password to keyring: Platform secure storage failure: y");
    EXPECT_EQ(fresh->get("varnel", "username"), std::optional<std::string>("new-user"));
}

TEST_F(CredentialsWithFakeStore, ApiKeyFailuresAreSilent) {
    store_->put("quorvane-depthwatch-gui", "api-key", "legacy");
    store_->fail("read", "varnel2-l2", "api-key", StoreError::platform("z"));
    // The read from the newer service fails, and loading falls back to the older service's entry.
    EXPECT_EQ(load_l2_api_key(), std::optional<std::string>("legacy"));  // any failure falls back
    // With the older entry failing as well, no key comes back and no error surfaces.
    store_->fail("", "quorvane-depthwatch-gui", "api-key", StoreError::platform("z"));
    EXPECT_FALSE(load_l2_api_key());
    store_->fail("write", "varnel2-l2", "api-key", StoreError::platform("w"));
    store_->fail("remove", "varnel2-l2", "api-key", StoreError::platform("w"));
    // Storing a key and storing an empty one both meet injected failures and must return quietly;
    // the loop then checks that every call other than a read went to the newer service only.
    store_l2_api_key("k");
    store_l2_api_key("");
    for (const auto& c : store_->calls()) {
        if (c.op != "read") {
            EXPECT_EQ(c.service, "varnel2-l2");  // the older entry is never written
        }
    }
}
