#pragma once
// The program's secrets in the desktop's credential store (the Secret Service, e.g. gnome-keyring):
// the broker login and the depth service's API key. Never in a file, never in a log line.
//
// An entry is an item of the schema "org.freedesktop.Secret.Generic" with the two attributes
// "service" and "username" (the entry's fixed names, not secrets: attributes are stored in clear);
// the secret is the UTF-8 text. Items with these attributes written by other tools are found too.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.hpp"

namespace varnel::core {

inline constexpr std::string_view kCredentialService = "varnel";
inline constexpr std::string_view kL2ApiKeyService = "varnel2-l2";
inline constexpr std::string_view kL2ApiKeyLegacyService = "quorvane-depthwatch-gui";
inline constexpr std::string_view kL2ApiKeyUser = "api-key";

struct StoreError {
    enum class Kind { PlatformFailure, NoStorageAccess, NoEntry, BadEncoding, TooLong, Invalid, Ambiguous };
    Kind kind = Kind::PlatformFailure;
    std::string detail;  // the platform's detail, attribute name, ... as the kind needs
    std::string detail2; // second placeholder of the kinds that have one
    // "No matching entry found in secure storage", "Couldn't access platform secure storage: {}", ...
    std::string description() const;

    static StoreError no_entry() { return {Kind::NoEntry, {}, {}}; }
    static StoreError no_access(std::string d) { return {Kind::NoStorageAccess, std::move(d), {}}; }
    static StoreError platform(std::string d) { return {Kind::PlatformFailure, std::move(d), {}}; }
    static StoreError bad_encoding() { return {Kind::BadEncoding, {}, {}}; }
};

// The store itself. Each call is a bounded blocking call; a store that does not answer in time gives
// NoStorageAccess.
class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    virtual Result<std::string, StoreError> read(std::string_view service, std::string_view user) = 0;
    // Replaces any earlier secret of the entry.
    virtual Result<void, StoreError> write(std::string_view service, std::string_view user,
                                           std::string_view secret) = 0;
    // NoEntry when there was nothing to delete.
    virtual Result<void, StoreError> remove(std::string_view service, std::string_view user) = 0;
};

// The Secret Service over D-Bus (libsecret). `timeout` bounds each call, prompts included.
std::shared_ptr<SecretBackend> make_secret_service_backend(
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The store every operation below uses (the Secret Service unless replaced). Replacing it is for tests
// that need failures a real daemon cannot produce.
std::shared_ptr<SecretBackend> secret_backend();
void set_secret_backend(std::shared_ptr<SecretBackend> backend);

// One named entry of the store.
class CredentialEntry {
public:
    CredentialEntry(std::string service, std::string user);
    const std::string& service() const noexcept { return service_; }
    const std::string& user() const noexcept { return user_; }
    Result<std::string, StoreError> get_password() const;
    Result<void, StoreError> set_password(std::string_view secret) const;
    Result<void, StoreError> delete_credential() const;

private:
    std::string service_;
    std::string user_;
};

// The entry of service "varnel" with the given user name ("username" or "password").
Result<CredentialEntry, StoreError> credential_entry(std::string_view user);
Result<CredentialEntry, StoreError> credential_entry(std::string_view service, std::string_view user);

struct Credentials {
    std::string username;
    std::string password;
};

// Config errors: "Failed to load credentials: {} — {}" (with a hint), "Failed to load password from
// keyring: {}".
CoreResult<Credentials> load_credentials();
// Config errors: "Failed to save username to keyring: {}", "Failed to save password to keyring: {}".
CoreResult<void> save_credentials(std::string_view username, std::string_view password);
// The depth service's API key from "varnel2-l2", else from the older tool's service; none otherwise.
std::optional<std::string> load_l2_api_key();
// Stores a non-empty key, deletes the entry for an empty one; failures are dropped.
void store_l2_api_key(std::string_view key);

}  // namespace varnel::core
