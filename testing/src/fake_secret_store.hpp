#pragma once
// An in-memory credential store for tests that need a failure a real Secret Service cannot be made to
// give, or that must not share the session's keyring. Install with core::set_secret_backend.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/src/config/credentials.hpp"

namespace varnel::testing {

class FakeSecretStore final : public core::SecretBackend {
public:
    struct Call {
        std::string op;  // "read", "write", "remove"
        std::string service;
        std::string user;
    };

    Result<std::string, core::StoreError> read(std::string_view service, std::string_view user) override;
    Result<void, core::StoreError> write(std::string_view service, std::string_view user,
                                         std::string_view secret) override;
    Result<void, core::StoreError> remove(std::string_view service, std::string_view user) override;

    // Makes every later call of `op` ("read", "write", "remove" or "" for all) on the entry fail.
    void fail(std::string op, std::string service, std::string user, core::StoreError error);
    void put(std::string service, std::string user, std::string secret);
    std::optional<std::string> get(const std::string& service, const std::string& user) const;
    std::vector<Call> calls() const;

private:
    std::optional<core::StoreError> failure_for(std::string_view op, std::string_view service,
                                                std::string_view user) const;

    mutable std::mutex lock_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::vector<std::tuple<std::string, std::string, std::string, core::StoreError>> failures_;
    std::vector<Call> calls_;
};

}  // namespace varnel::testing
