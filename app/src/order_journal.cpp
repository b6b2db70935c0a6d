#include "app/src/order_journal.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "app/src/console_log.hpp"
#include "app/src/trading_frame.hpp"
#include "core/src/config/file_io.hpp"
#include "core/src/json/writer.hpp"
#include "core/src/stderr_line.hpp"

namespace varnel::app {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS orders ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')),"
    "account_id TEXT,"
    "order_id TEXT,"
    "order_chain_id TEXT,"
    "version INTEGER,"
    "instrument TEXT,"
    "side TEXT,"
    "order_type TEXT,"
    "status TEXT,"
    "final_status INTEGER,"
    "quantity REAL,"
    "limit_price REAL,"
    "average_price REAL,"
    "filled_quantity REAL,"
    "tif TEXT,"
    "issue_time TEXT,"
    "transaction_time TEXT,"
    "raw_json TEXT,"
    "UNIQUE(order_id, version));"
    "CREATE INDEX IF NOT EXISTS orders_logged_at ON orders(logged_at);";

constexpr const char* kInsert =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, side, order_type, "
    "status, final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
    "transaction_time, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

constexpr const char* kSelectDay =
    "SELECT raw_json FROM orders WHERE logged_at >= ?1 AND logged_at < ?2 ORDER BY logged_at DESC, id DESC";

// One connection, closed with its statements.
struct Db {
    sqlite3* h = nullptr;
    Db() = default;
    Db(Db&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Db& operator=(Db&&) = delete;
    ~Db() {
        if (h) sqlite3_close_v2(h);
    }
    std::string error() const { return h ? sqlite3_errmsg(h) : "out of memory"; }
};

struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() {
        if (s) sqlite3_finalize(s);
    }
};

Result<Db, std::string> open_db(const std::filesystem::path& path, int flags) {
    Db db;
    const int rc = sqlite3_open_v2(path.c_str(), &db.h, flags, nullptr);
    if (rc != SQLITE_OK) return Err{db.h ? db.error() : std::string(sqlite3_errstr(rc))};
    sqlite3_busy_timeout(db.h, static_cast<int>(kJournalBusyTimeout.count()));
    return db;
}

// The files SQLite keeps beside the database: they hold the same orders.
constexpr std::array<std::string_view, 3> kSideFiles = {"-wal", "-shm", "-journal"};

std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
    std::filesystem::path out = p;
    out += std::string(suffix);
    return out;
}

bool exists_no_follow(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Narrows one file of the journal to 0600, naming a failure; false when there is no such file.
bool narrow(const std::filesystem::path& p) {
    if (::chmod(p.c_str(), 0600) == 0) return true;
    const int err = errno;
    if (err == ENOENT) return false;
    core::stderr_line("[order-logger] could not make " + p.string() + " private: " +
                      std::system_category().message(err));
    return true;
}

// The journal and its side files are readable by this user only, whatever the umask: a missing
// database is created 0600 before SQLite opens it (SQLite gives new side files the database's mode),
// and files left by an earlier run are narrowed.
void make_private(const std::filesystem::path& db_path) {
    if (!narrow(db_path)) {
        if (const int fd = ::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
            (void)::fchmod(fd, 0600);
            ::close(fd);
        }
    }
    for (std::string_view side : kSideFiles) (void)narrow(with_suffix(db_path, side));
}

// A free name "<db>.corrupt-<UTC time>" (with "-2", "-3" ... when taken), for the file and its sides.
std::filesystem::path corrupt_name(const std::filesystem::path& db_path) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    const std::string stamp = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                          utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    for (int n = 1;; ++n) {
        auto candidate = with_suffix(db_path, ".corrupt-" + stamp + (n == 1 ? std::string() : fmt::format("-{}", n)));
        bool taken = exists_no_follow(candidate);
        for (std::string_view side : kSideFiles) taken = taken || exists_no_follow(with_suffix(candidate, side));
        if (!taken) return candidate;
    }
}

// Moves a database that is not one (or is damaged) aside with its side files, deleting nothing.
// Each file is narrowed before its move: the order history kept aside is never readable by others,
// not even for a moment under its new name.
Result<std::filesystem::path, std::string> move_aside(const std::filesystem::path& db_path) {
    const auto to = corrupt_name(db_path);
    (void)narrow(db_path);
    if (::rename(db_path.c_str(), to.c_str()) != 0) return Err{std::system_category().message(errno)};
    for (std::string_view side : kSideFiles) {
        const auto from = with_suffix(db_path, side);
        if (!exists_no_follow(from)) continue;
        (void)narrow(from);
        (void)::rename(from.c_str(), with_suffix(to, side).c_str());
    }
    return to;
}

enum class SetUpFailure { Other, NotADatabase };

Result<Db, std::pair<SetUpFailure, std::string>> open_journal(const std::filesystem::path& path) {
    auto fail = [](std::string text, SetUpFailure why = SetUpFailure::Other) {
        return Err{std::pair{why, std::move(text)}};
    };
    make_private(path);
    auto db = open_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!db) return fail("Failed to open orders DB: " + db.error());
    // SQLite reads the file only at the first statement: that is where a file that is not a
    // database shows.
    auto damaged = [&] {
        const int code = sqlite3_errcode(db->h) & 0xff;
        return code == SQLITE_NOTADB || code == SQLITE_CORRUPT ? SetUpFailure::NotADatabase : SetUpFailure::Other;
    };
    if (sqlite3_exec(db->h, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("Failed to set WAL mode: " + db->error(), damaged());
    if (sqlite3_exec(db->h, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("Failed to create orders table: " + db->error(), damaged());
    return std::move(db).value();
}

// True for a file with bytes that do not begin with SQLite's header (an empty file is a new database). Looked at before SQLite opens the
// file: SQLite discards side files it cannot use, and nothing of a journal may be lost.
bool foreign_file(const std::filesystem::path& path) {
    static constexpr std::string_view kHeader("SQLite format 3\0", 16);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // missing (a new journal), or for SQLite to report
    char head[16];
    ssize_t got = 0;
    while (got < 16) {
        const ssize_t n = ::read(fd, head + got, sizeof head - static_cast<std::size_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    return got > 0 && std::string_view(head, static_cast<std::size_t>(got)) != kHeader;
}

Result<Db, std::string> set_up(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        if (auto made = core::create_private_directories(path.parent_path()); !made)
            return Err{"Failed to create DB directory: " + made.error()};
    }
    std::string why;
    if (foreign_file(path)) {
        why = "file is not a database";
    } else {
        auto db = open_journal(path);
        if (db) return std::move(db).value();
        if (db.error().first != SetUpFailure::NotADatabase) return Err{std::move(db.error().second)};
        why = std::move(db.error().second);
    }
    // A damaged journal must not keep the user from trading: it is kept aside, whole, and a fresh one
    // begins.
    auto moved = move_aside(path);
    if (!moved) return Err{"Failed to open orders DB: " + why + " (moving it aside failed: " + moved.error() + ")"};
    log_target(kTradingTarget)
        ->warn("The order journal {} could not be read ({}); it was moved to {} and a new journal started",
               path.string(), why, moved.value().string());
    auto fresh = open_journal(path);
    if (!fresh) return Err{std::move(fresh.error().second)};
    return std::move(fresh).value();
}

// The texts outlive the statement's step: bound without a copy.
void bind_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
    else sqlite3_bind_null(s, i);
}
void bind_real(sqlite3_stmt* s, int i, const std::optional<double>& v) {
    if (v) sqlite3_bind_double(s, i, *v);
    else sqlite3_bind_null(s, i);
}

// Writes one list in one transaction; a failed insert skips its own order only.
void insert_list(Db& db, Stmt& insert, const JournalOrders& list) {
    if (!insert.s && sqlite3_prepare_v3(db.h, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert.s, nullptr) != SQLITE_OK) {
        core::stderr_line("[order-logger] insert error: " + db.error());
        return;
    }
    const bool in_tx = sqlite3_exec(db.h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    std::optional<std::string> first_error;
    std::string raw;
    raw.reserve(1024);
    sqlite3_stmt* s = insert.s;
    for (const core::Order& o : list.orders) {
        raw.clear();
        core::json::JsonWriter w(raw);
        o.write_json(w);
        sqlite3_bind_text(s, 1, list.account_id.data(), static_cast<int>(list.account_id.size()), SQLITE_STATIC);
        bind_text(s, 2, o.orderId);
        bind_text(s, 3, o.orderChainId);
        if (o.version) sqlite3_bind_int64(s, 4, *o.version);
        else sqlite3_bind_null(s, 4);
        bind_text(s, 5, o.instrument);
        bind_text(s, 6, o.side);
        bind_text(s, 7, o.type);
        bind_text(s, 8, o.status);
        if (o.finalStatus) sqlite3_bind_int(s, 9, *o.finalStatus ? 1 : 0);
        else sqlite3_bind_null(s, 9);
        bind_real(s, 10, o.quantity);
        bind_real(s, 11, o.limitPrice);
        bind_real(s, 12, o.averagePrice);
        bind_real(s, 13, o.filledQuantity);
        bind_text(s, 14, o.tif);
        bind_text(s, 15, o.issueTime);
        bind_text(s, 16, o.transactionTime);
        sqlite3_bind_text(s, 17, raw.data(), static_cast<int>(raw.size()), SQLITE_STATIC);
        if (sqlite3_step(s) != SQLITE_DONE && !first_error) first_error = db.error();
        // Every parameter is bound again for the next order, so the bindings need no clearing.
        sqlite3_reset(s);
    }
    if (in_tx && sqlite3_exec(db.h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (!first_error) first_error = db.error();
        sqlite3_exec(db.h, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (first_error) core::stderr_line("[order-logger] insert error: " + *first_error);
}

// Writers still running, for the drain at exit.
std::mutex g_writers_mu;
std::condition_variable g_writers_cv;
int g_writers = 0;

void run_order_logger(runtime::ChannelReceiver<JournalMessage> rx, Db db, std::string shown_path) {
    core::stderr_line("[order-logger] started, db=" + shown_path);
    {
        Stmt insert;
        while (auto msg = rx.recv_blocking()) {
            if (std::holds_alternative<JournalShutdown>(*msg)) break;
            insert_list(db, insert, std::get<JournalOrders>(*msg));
        }
        core::stderr_line("[order-logger] shutting down");
    }
    rx.close();
}

}  // namespace

Result<JournalSender, std::string> start_order_journal(const std::filesystem::path& db_path) {
    auto db = set_up(db_path);
    if (!db) return Err{std::move(db).error()};
    auto [tx, rx] = runtime::Channel<JournalMessage>::unbounded();
    {
        std::lock_guard lk(g_writers_mu);
        ++g_writers;
    }
    try {
        std::thread([rx = std::move(rx), db = std::move(db).value(), shown = db_path.string()]() mutable {
            pthread_setname_np(pthread_self(), "order-logger");
            run_order_logger(std::move(rx), std::move(db), std::move(shown));
            {
                std::lock_guard lk(g_writers_mu);
                --g_writers;
            }
            g_writers_cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard lk(g_writers_mu);
            --g_writers;
        }
        return Err{std::string("Failed to spawn order-logger thread: ") + e.what()};
    }
    return std::move(tx);
}

void journal_orders(JournalSender& tx, std::string_view account_id, const std::vector<core::Order>& orders) {
    if (orders.empty()) return;
    (void)tx.try_send(JournalOrders{std::string(account_id), orders});
}

bool wait_for_journal_writers(std::chrono::milliseconds limit) {
    std::unique_lock lk(g_writers_mu);
    return g_writers_cv.wait_for(lk, limit, [] { return g_writers == 0; });
}

Result<std::string, std::string> session_orders_json(const std::filesystem::path& db_path, SysMillis now) {
    std::error_code ec;
    (void)std::filesystem::status(db_path, ec);
    if (ec || !std::filesystem::exists(db_path, ec)) return std::string("[]");
    auto db = open_db(db_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!db) return Err{"Failed to open orders DB: " + db.error()};
    const auto day = new_york_day(now);
    // Without the zone, the last 24 hours stand in for the day.
    const std::int64_t now_ms = now.time_since_epoch().count();
    const std::string from = utc_sql_text(day ? day->start_ms : now_ms - 86'400'000);
    const std::string to = utc_sql_text(day ? day->end_ms : now_ms + 1000);
    Stmt q;
    if (sqlite3_prepare_v2(db->h, kSelectDay, -1, &q.s, nullptr) != SQLITE_OK) return Err{"Query failed: " + db->error()};
    sqlite3_bind_text(q.s, 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
    sqlite3_bind_text(q.s, 2, to.data(), static_cast<int>(to.size()), SQLITE_STATIC);
    std::vector<core::Order> orders;
    int rc;
    bool first = true;
    while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
        first = false;
        if (sqlite3_column_type(q.s, 0) != SQLITE_TEXT) continue;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0));
        const auto len = static_cast<std::size_t>(sqlite3_column_bytes(q.s, 0));
        auto order = core::Order::from_json_text(std::string_view(text, len));
        if (order) orders.push_back(std::move(order).value());
    }
    // A failure on the first step is the query's own (no table, not a database); later ones end the list.
    if (rc != SQLITE_DONE && first) return Err{"Query failed: " + db->error()};
    auto values = core::orders_to_json_values(orders);
    if (!values) return Err{std::move(values).error()};
    nlohmann::json out = nlohmann::json::array();
    for (auto& v : values.value()) out.push_back(std::move(v));
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace varnel::app
