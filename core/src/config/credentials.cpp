/*
 * Stores and reads named secrets in the platform's Secret Service through libsecret, with each
 * call bounded in time. A CredentialEntry names a service and user and forwards every operation to
 * the process-wide SecretBackend; that backend is created lazily, can be replaced with
 * set_secret_backend, and is handed out as a shared_ptr under a mutex. SecretServiceBackend runs
 * each libsecret call asynchronously inside a BoundedCall, then maps GLib errors to StoreError
 * kinds. The operations at the end build on these entries: the broker login, kept as two entries
 * "username" and "password" under one service, and the L2 API key, which is read from a current or
 * a legacy service.
 */
#include "core/src/config/credentials.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <libsecret/secret.h>

namespace varnel::core {

// ---- errors ----

std::string StoreError::description() const {
    // TooLong and Invalid use detail for the attribute name and detail2 for the limit or reason;
    // Ambiguous uses detail for the count.
    switch (kind) {
        case Kind::PlatformFailure: return "Platform secure storage failure: " + detail;
        case Kind::NoStorageAccess: return "Couldn't access platform secure storage: " + detail;
        case Kind::NoEntry: return "No matching entry found in secure storage";
        case Kind::BadEncoding: return "Data is not UTF-8 encoded";
        case Kind::TooLong: return "Attribute '" + detail + "' is longer than platform limit of " + detail2 + " chars";
        case Kind::Invalid: return "Attribute " + detail + " is invalid: " + detail2;
        case Kind::Ambiguous: return "Entry is matched by " + detail + " credentials: " + detail2;
    }
    // Reached only for a kind value outside the enumerators.
    return detail;
}

// ---- the Secret Service ----

namespace {

const SecretSchema* entry_schema() {
    // The generic schema with the two naming attributes. Not matching on the schema name lets items
    // that other tools wrote with the same attributes be found.
    static const SecretSchema schema = [] {
        // Zero-initialised, so the attribute entries after the two set here stay empty and end
        // libsecret's attribute list.
        SecretSchema s{};
        s.name = "org.freedesktop.Secret.Generic";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct GHashTableDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, GHashTableDeleter>;

Attributes attributes_for(std::string_view service, std::string_view user) {
    // The table owns both keys and values and frees them with g_free. g_strndup copies by length
    // because a string_view need not be NUL-terminated.
    Attributes a(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(a.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(a.get(), g_strdup("username"), g_strndup(user.data(), user.size()));
    return a;
}

// True when the item has exactly the attributes our writer gives it.
bool is_own_item(SecretItem* item) {
    // Returns its own reference to the attribute table, dropped below. E.g. an item carrying only
    // service, username and this schema's xdg:schema marker counts as own; one extra attribute
    // makes it foreign.
    GHashTable* attrs = secret_item_get_attributes(item);
    bool own = true;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, attrs);
    while (g_hash_table_iter_next(&it, &k, &v)) {
        const std::string_view key(static_cast<const char*>(k));
        if (key == "service" || key == "username") continue;
        if (key == "xdg:schema" && std::string_view(static_cast<const char*>(v)) == entry_schema()->name) continue;
        own = false;
    }
    g_hash_table_unref(attrs);
    return own;
}

// One asynchronous Secret Service call driven on a private main context, so that it can be bounded:
// when the time is up the call is cancelled (which also dismisses an open unlock prompt). The context
// stays the thread's default until the call object goes away, so that objects the library made on it
// (item proxies and their signal subscriptions) are released on it too; it is then drained.
class BoundedCall {
public:
    // The new context becomes this thread's default before any call starts, so a BoundedCall must
    // be created before its asynchronous call is started, or the callback would be dispatched on
    // another context.
    BoundedCall() : st_(new State) {
        st_->ctx = g_main_context_new();
        st_->cancellable = g_cancellable_new();
        g_main_context_push_thread_default(st_->ctx);
    }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;
    ~BoundedCall() {
        GMainContext* ctx = st_->ctx;
        if (!st_->done) {
            // The library still refers to the state: leave it (a few bytes) rather than free it under it.
            g_main_context_pop_thread_default(ctx);
            return;
        }
        st_->release_result();
        // Drains pending work without blocking, bounded to 1000 iterations so a source that keeps
        // rearming cannot hang the destructor.
        for (int i = 0; i < 1000 && g_main_context_pending(ctx); ++i) g_main_context_iteration(ctx, FALSE);
        g_main_context_pop_thread_default(ctx);
        delete st_;
    }

    GCancellable* cancellable() const { return st_->cancellable; }
    static void on_ready(GObject* src, GAsyncResult* res, gpointer data) {
        // Holds its own references to the source and the result, since the library may drop its
        // own after the callback returns. Setting done ends wait's loop.
        auto* st = static_cast<State*>(data);
        st->source = src ? G_OBJECT(g_object_ref(src)) : nullptr;
        st->result = G_ASYNC_RESULT(g_object_ref(res));
        st->done = true;
    }
    // The callback gets the State rather than this object, so the State can outlive the
    // BoundedCall when the call never finished.
    gpointer data() const { return st_; }

    // Waits for the result for at most `timeout`, plus a short grace period for the cancellation to
    // come back. False when even that did not come.
    bool wait(std::chrono::milliseconds timeout) {
        // At least 1 ms, so a zero or negative timeout still arms the timer.
        GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(1, timeout.count())));
        g_source_set_callback(timer, &State::on_timeout, st_, nullptr);
        g_source_attach(timer, st_->ctx);
        // Microseconds, hence ×1000. E.g. timeout 5000 ms: the timer cancels at 5 s, and the loop
        // gives up at 7 s if nothing has come back.
        const gint64 give_up_at = g_get_monotonic_time() + (timeout.count() + 2000) * 1000;
        while (!st_->done && g_get_monotonic_time() < give_up_at) g_main_context_iteration(st_->ctx, TRUE);
        // Removing the timer keeps it from firing later on a finished call.
        g_source_destroy(timer);
        g_source_unref(timer);
        return st_->done;
    }
    GAsyncResult* result() const { return st_->result; }
    bool timed_out() const { return st_->timed_out; }

private:
    struct State {
        GMainContext* ctx = nullptr;
        GCancellable* cancellable = nullptr;
        GObject* source = nullptr;
        GAsyncResult* result = nullptr;
        bool done = false;
        bool timed_out = false;

        // The cancelled call is expected to complete within the grace period; timed_out then lets
        // from_gerror report the timeout rather than a plain cancellation.
        static gboolean on_timeout(gpointer data) {
            auto* st = static_cast<State*>(data);
            st->timed_out = true;
            g_cancellable_cancel(st->cancellable);
            return G_SOURCE_REMOVE;
        }
        void release_result() {
            if (result) g_object_unref(result);
            if (source) g_object_unref(source);
            result = nullptr;
            source = nullptr;
        }
        ~State() {
            release_result();
            if (cancellable) g_object_unref(cancellable);
            if (ctx) g_main_context_unref(ctx);
        }
    };
    State* st_;
};

StoreError from_gerror(const GError* err, bool timed_out, std::chrono::milliseconds timeout) {
    // A timeout takes precedence over whatever error the cancelled call returned.
    if (timed_out) {
        return StoreError::no_access("the Secret Service did not answer within " + std::to_string(timeout.count()) +
                                     " ms (is the keyring locked?)");
    }
    const std::string msg = err ? err->message : "unknown error";
    // No GError at all is an unexplained failure, not an access problem.
    if (!err) return StoreError::platform(msg);
    // Bus-level failures, meaning no service, no reply or denied access, are reported as no
    // access; other D-Bus errors are platform failures.
    if (err->domain == G_DBUS_ERROR) {
        switch (err->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_ACCESS_DENIED:
                return StoreError::no_access(msg);
            default:
                return StoreError::platform(msg);
        }
    }
    if (err->domain == SECRET_ERROR && err->code == SECRET_ERROR_IS_LOCKED) return StoreError::no_access(msg);
    if (err->domain == G_IO_ERROR) {
        // No session bus at all, or a prompt that was dismissed.
        if (err->code == G_IO_ERROR_NOT_FOUND || err->code == G_IO_ERROR_CANCELLED ||
            err->code == G_IO_ERROR_NOT_SUPPORTED || err->code == G_IO_ERROR_FAILED) {
            return StoreError::no_access(msg);
        }
    }
    return StoreError::platform(msg);
}

class SecretServiceBackend final : public SecretBackend {
public:
    explicit SecretServiceBackend(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    Result<std::string, StoreError> read(std::string_view service, std::string_view user) override {
        auto attrs = attributes_for(service, user);
        BoundedCall call;
        secret_service_search(nullptr, entry_schema(), attrs.get(),
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                             SECRET_SEARCH_LOAD_SECRETS),
                              call.cancellable(), &BoundedCall::on_ready, call.data());
        // No answer even after the grace period is reported as a timeout.
        if (!call.wait(timeout_)) return Err{from_gerror(nullptr, true, timeout_)};
        GError* err = nullptr;
        GList* items = secret_service_search_finish(nullptr, call.result(), &err);
        if (err) {
            StoreError e = from_gerror(err, call.timed_out(), timeout_);
            g_error_free(err);
            return Err{std::move(e)};
        }
        // Several items can carry these attributes (one per collection, or one left by another tool with
        // more attributes): an item of our own form is the entry's value, the newest if there are several;
        // another tool's item serves only when we have none.
        SecretItem* best = nullptr;
        // Pairs compare lexicographically, so an own item beats any foreign one, and within the
        // same kind the later modification time wins. E.g. own modified at 100 beats foreign
        // modified at 200.
        std::pair<bool, guint64> best_rank{};
        bool any_locked = false;
        for (GList* l = items; l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            // Locked items are skipped but remembered, so a search that finds only locked items
            // reports no access instead of no entry.
            if (secret_item_get_locked(item)) {
                any_locked = true;
                continue;
            }
            const std::pair<bool, guint64> rank{is_own_item(item), secret_item_get_modified(item)};
            if (!best || rank > best_rank) {
                best = item;
                best_rank = rank;
            }
        }
        Result<std::string, StoreError> out = Err{StoreError::no_entry()};
        if (best) {
            SecretValue* value = secret_item_get_secret(best);
            if (!value) {
                out = Err{StoreError::platform("the secret could not be loaded")};
            } else {
                gsize len = 0;
                const gchar* bytes = secret_value_get(value, &len);
                // A null value buffer gives an empty string; the bytes are copied before the value
                // is released.
                std::string text(bytes ? bytes : "", bytes ? len : 0);
                secret_value_unref(value);
                if (!is_valid_utf8(text)) {
                    out = Err{StoreError::bad_encoding()};
                } else {
                    out = std::move(text);
                }
            }
        } else if (any_locked) {
            out = Err{StoreError::no_access("the keyring holding the entry is locked")};
        }
        g_list_free_full(items, g_object_unref);
        return out;
    }

    Result<void, StoreError> write(std::string_view service, std::string_view user,
                                   std::string_view secret) override {
        auto attrs = attributes_for(service, user);
        // E.g. user "password" under service S is labelled "password.S".
        const std::string label = std::string(user) + "." + std::string(service);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        BoundedCall call;
        // Always stored in the default collection; the attributes decide which entry it replaces
        // or adds to.
        secret_password_storev_binary(entry_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                      call.cancellable(), &BoundedCall::on_ready, call.data());
        secret_value_unref(value);
        if (!call.wait(timeout_)) return Err{from_gerror(nullptr, true, timeout_)};
        GError* err = nullptr;
        if (!secret_password_store_finish(call.result(), &err)) {
            StoreError e = from_gerror(err, call.timed_out(), timeout_);
            if (err) g_error_free(err);
            return Err{std::move(e)};
        }
        return {};
    }

    Result<void, StoreError> remove(std::string_view service, std::string_view user) override {
        auto attrs = attributes_for(service, user);
        BoundedCall call;
        secret_password_clearv(entry_schema(), attrs.get(), call.cancellable(), &BoundedCall::on_ready, call.data());
        if (!call.wait(timeout_)) return Err{from_gerror(nullptr, true, timeout_)};
        GError* err = nullptr;
        // A clear that matched nothing returns false without an error, which is reported as no
        // entry.
        const gboolean removed = secret_password_clear_finish(call.result(), &err);
        if (err) {
            StoreError e = from_gerror(err, call.timed_out(), timeout_);
            g_error_free(err);
            return Err{std::move(e)};
        }
        if (!removed) return Err{StoreError::no_entry()};
        return {};
    }

private:
    std::chrono::milliseconds timeout_;
};

// Never destroyed: the process ends without stopping its worker threads, and a credential read still
// running on one of them must not meet a backend that exit has already taken apart.
struct BackendSlot {
    std::mutex lock;
    std::shared_ptr<SecretBackend> backend;  // guarded by lock
};
BackendSlot& backend_slot() {
    // Allocated on first use; function-local static initialisation makes that first call
    // thread-safe.
    static BackendSlot* const slot = new BackendSlot;
    return *slot;
}

}  // namespace

std::shared_ptr<SecretBackend> make_secret_service_backend(std::chrono::milliseconds timeout) {
    return std::make_shared<SecretServiceBackend>(timeout);
}

std::shared_ptr<SecretBackend> secret_backend() {
    BackendSlot& slot = backend_slot();
    std::lock_guard lock(slot.lock);
    // Created lazily with the default timeout on first use. Returning a copy of the shared_ptr
    // keeps a backend alive for a caller even if set_secret_backend replaces it meanwhile.
    if (!slot.backend) slot.backend = make_secret_service_backend();
    return slot.backend;
}

void set_secret_backend(std::shared_ptr<SecretBackend> backend) {
    BackendSlot& slot = backend_slot();
    std::lock_guard lock(slot.lock);
    // Takes effect for calls that fetch the backend afterwards; calls already holding the old one
    // keep using it.
    slot.backend = std::move(backend);
}

// ---- entries ----

CredentialEntry::CredentialEntry(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)) {}

Result<std::string, StoreError> CredentialEntry::get_password() const {
    return secret_backend()->read(service_, user_);
}

Result<void, StoreError> CredentialEntry::set_password(std::string_view secret) const {
    return secret_backend()->write(service_, user_, secret);
}

Result<void, StoreError> CredentialEntry::delete_credential() const {
    return secret_backend()->remove(service_, user_);
}

Result<CredentialEntry, StoreError> credential_entry(std::string_view service, std::string_view user) {
    // Attribute values travel over D-Bus as strings, which must be UTF-8.
    if (!is_valid_utf8(service) || service.empty()) {
        return Err{StoreError{StoreError::Kind::Invalid, "service", "must be non-empty UTF-8 text"}};
    }
    if (!is_valid_utf8(user) || user.empty()) {
        return Err{StoreError{StoreError::Kind::Invalid, "user", "must be non-empty UTF-8 text"}};
    }
    return CredentialEntry(std::string(service), std::string(user));
}

Result<CredentialEntry, StoreError> credential_entry(std::string_view user) {
    return credential_entry(kCredentialService, user);
}

// ---- the operations ----

namespace {

const char* load_hint(StoreError::Kind kind) {
    // Turns the error kind into a user-facing hint that follows the description.
    switch (kind) {
        case StoreError::Kind::NoEntry:
            return "No credentials saved. Open Settings and enter your broker username/password.";
        case StoreError::Kind::NoStorageAccess:
            return "No keyring backend available. Make sure gnome-keyring-daemon (or another Secret Service "
                   "provider) is running and unlocked, and that varnel2 was built with its Secret Service "
                   "back end.";
        default:
            return "Check that your OS keyring service is running.";
    }
}

Result<std::string, StoreError> read_entry(std::string_view service, std::string_view user) {
    auto entry = credential_entry(service, user);
    if (!entry) return Err{std::move(entry).error()};
    return entry->get_password();
}

Result<void, StoreError> write_entry(std::string_view service, std::string_view user, std::string_view secret) {
    auto entry = credential_entry(service, user);
    if (!entry) return Err{std::move(entry).error()};
    return entry->set_password(secret);
}

}  // namespace

CoreResult<Credentials> load_credentials() {
    auto username = read_entry(kCredentialService, "username");
    // Only a username failure gets a hint; a password failure carries the bare description.
    if (!username) {
        const StoreError& f = username.error();
        return Err{CoreError::config("Failed to load credentials: " + f.description() + " \u2014 " +
                                     load_hint(f.kind))};
    }
    auto password = read_entry(kCredentialService, "password");
    if (!password) {
        return Err{CoreError::config("Failed to load password from keyring: " + password.error().description())};
    }
    return Credentials{std::move(username).value(), std::move(password).value()};
}

CoreResult<void> save_credentials(std::string_view username, std::string_view password) {
    // The username is written first and is not undone if the password write then fails.
    if (auto r = write_entry(kCredentialService, "username", username); !r) {
        return Err{CoreError::config("Failed to save username to keyring: " + r.error().description())};
    }
    if (auto r = write_entry(kCredentialService, "password", password); !r) {
        return Err{CoreError::config("Failed to save password to keyring: " + r.error().description())};
    }
    return {};
}

std::optional<std::string> load_l2_api_key() {
    // Any error from the current service, not only a missing entry, falls through to the legacy
    // service, and any error there yields none.
    if (auto key = read_entry(kL2ApiKeyService, kL2ApiKeyUser)) return std::move(key).value();
    if (auto key = read_entry(kL2ApiKeyLegacyService, kL2ApiKeyUser)) return std::move(key).value();
    return std::nullopt;
}

void store_l2_api_key(std::string_view key) {
    // Only the current service is written or cleared; a legacy entry is left as it is. Every
    // failure is ignored.
    auto entry = credential_entry(kL2ApiKeyService, kL2ApiKeyUser);
    if (!entry) return;
    // An empty key deletes the stored entry instead of storing an empty secret.
    if (!key.empty()) {
        (void)entry->set_password(key);
    } else {
        (void)entry->delete_credential();
    }
}

}  // namespace varnel::core
