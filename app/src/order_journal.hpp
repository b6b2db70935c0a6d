#pragma once
// The order journal: every order list a broker session sees is written to "orders.db" (SQLite, WAL)
// by one "order-logger" thread that owns the only writing connection; get_session_orders reads
// today's rows (the New York trading day) back on a read-only connection of its own.
//
// The database is set up (folder, file, WAL, table, index) before the writer thread starts, so a
// connect learns of a journal that cannot work before it publishes anything. Each order list is
// written in one transaction; a failing insert loses only its own order. Every connection waits for
// a locked file (busy time-out) instead of failing. The writer's lines go to standard error.
//
// The journal is private: a folder it makes is 0700, and the database and its side files (-wal,
// -shm, -journal) are 0600 whatever the umask, files of an earlier run narrowed at each start. A file
// that is not a database (or is damaged) never stops a connect: it is moved aside whole, with its side
// files, as "orders.db.corrupt-<UTC time>" (each file narrowed to 0600 before it moves), a WARN line
// names the new path, and a fresh journal starts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/ny_time.hpp"
#include "app/src/order_journal_message.hpp"
#include "core/src/model/order.hpp"
#include "runtime/src/channel.hpp"
#include "runtime/src/result.hpp"

namespace varnel::app {

using JournalSender = runtime::ChannelSender<JournalMessage>;

inline constexpr std::string_view kJournalFile = "orders.db";
// How long a connection waits for a locked database file.
inline constexpr std::chrono::milliseconds kJournalBusyTimeout{5000};

// Sets the database at `db_path` up (moving a damaged one aside) and starts the writer thread on it.
// Blocking (run it on the blocking pool). Errors: "Failed to create DB directory: {}", "Failed to open orders DB: {}",
// "Failed to set WAL mode: {}", "Failed to create orders table: {}",
// "Failed to spawn order-logger thread: {}".
Result<JournalSender, std::string> start_order_journal(const std::filesystem::path& db_path);

// Hands a copy of a non-empty list to the writer; a writer that has ended is ignored.
void journal_orders(JournalSender& tx, std::string_view account_id, const std::vector<core::Order>& orders);

// Waits until every writer thread of this process has ended, at most `limit`; true when none is left.
bool wait_for_journal_writers(std::chrono::milliseconds limit);

// The orders journalled during the New York day holding `now`, newest first (ties: the later row
// first), as a JSON array. No file yet: "[]". Errors: "Failed to open orders DB: {}",
// "Query failed: {}", "Serialize error: {}". Blocking.
Result<std::string, std::string> session_orders_json(const std::filesystem::path& db_path, SysMillis now);

}  // namespace varnel::app
