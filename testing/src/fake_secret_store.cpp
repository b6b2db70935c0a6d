/*
 * Keeps secrets in a map keyed by the (service, user) pair, with every member behind one mutex.
 * Each read, write and remove first appends to the call log, then checks the scripted failures,
 * and only then touches the entries, so a failed call is still logged and leaves the entries
 * unchanged. put and get skip both the log and the failures, so a test can seed or inspect entries
 * without changing what it asserts on.
 */
#include "testing/src/fake_secret_store.hpp"

namespace varnel::testing {

// Scans failures in the order they were added and returns the first match. An empty op matches any
// operation, but service and user must match exactly. Callers already hold lock_.
std::optional<core::StoreError> FakeSecretStore::failure_for(std::string_view op, std::string_view service,
                                                             std::string_view user) const {
    for (const auto& [fop, fservice, fuser, error] : failures_) {
        if ((fop.empty() || fop == op) && fservice == service && fuser == user) return error;
    }
    return std::nullopt;
}

Result<std::string, core::StoreError> FakeSecretStore::read(std::string_view service, std::string_view user) {
    std::lock_guard lock(lock_);
    calls_.push_back({"read", std::string(service), std::string(user)});
    if (auto f = failure_for("read", service, user)) return Err{*f};
    auto it = entries_.find({std::string(service), std::string(user)});
    if (it == entries_.end()) return Err{core::StoreError::no_entry()};
    return it->second;
}

Result<void, core::StoreError> FakeSecretStore::write(std::string_view service, std::string_view user,
                                                      std::string_view secret) {
    std::lock_guard lock(lock_);
    calls_.push_back({"write", std::string(service), std::string(user)});
    if (auto f = failure_for("write", service, user)) return Err{*f};
    entries_[{std::string(service), std::string(user)}] = std::string(secret);
    return {};
}

Result<void, core::StoreError> FakeSecretStore::remove(std::string_view service, std::string_view user) {
    std::lock_guard lock(lock_);
    calls_.push_back({"remove", std::string(service), std::string(user)});
    if (auto f = failure_for("remove", service, user)) return Err{*f};
    // erase returns how many entries it removed, so removing an absent entry reports no_entry
    // instead of succeeding.
    if (entries_.erase({std::string(service), std::string(user)}) == 0) return Err{core::StoreError::no_entry()};
    return {};
}

void FakeSecretStore::fail(std::string op, std::string service, std::string user, core::StoreError error) {
    std::lock_guard lock(lock_);
    failures_.emplace_back(std::move(op), std::move(service), std::move(user), std::move(error));
}

void FakeSecretStore::put(std::string service, std::string user, std::string secret) {
    std::lock_guard lock(lock_);
    entries_[{std::move(service), std::move(user)}] = std::move(secret);
}

std::optional<std::string> FakeSecretStore::get(const std::string& service, const std::string& user) const {
    std::lock_guard lock(lock_);
    auto it = entries_.find({service, user});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::vector<FakeSecretStore::Call> FakeSecretStore::calls() const {
    std::lock_guard lock(lock_);
    return calls_;
}

}  // namespace varnel::testing
