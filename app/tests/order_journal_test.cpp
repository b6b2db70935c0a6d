// The order journal on a real SQLite file, and the New York day it lists by.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <regex>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "app/src/ny_time.hpp"
#include "app/src/order_journal.hpp"
#include "app/tests/log_sink.hpp"
#include "core/src/stderr_line.hpp"
#include "core/tests/support/config_env.hpp"

namespace varnel::app {
namespace {

using namespace std::chrono_literals;

// Wraps epoch milliseconds in a SysMillis time point, so instants written as utc(...) integers can
// be passed to the functions under test.
SysMillis at(std::int64_t ms) { return SysMillis{std::chrono::milliseconds{ms}}; }
// Epoch milliseconds of a UTC date and time.
std::int64_t utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0, int ms = 0) {
    using namespace std::chrono;
    // sys_days counts whole UTC days from the epoch, so no time zone enters here; for example,
    // utc(2026, 1, 15, 5, 0) is midnight on the 15th plus 5 * 3600 * 1000 = 18,000,000 ms.
    const auto date = sys_days{year{y} / month{m} / std::chrono::day{d}};
    // The 1000LL turns the int seconds into 64-bit milliseconds before the sum, so any day's
    // offset fits.
    return duration_cast<milliseconds>(date.time_since_epoch()).count() + ((hh * 60 + mm) * 60 + ss) * 1000LL + ms;
}

// Only id, version and status vary between orders; side, quantity and finalStatus are fixed, so
// any stored row reads "0 5.0 BUY". Either the id or the version can be left empty to store NULL.
core::Order order(std::optional<std::string> id, std::optional<std::int64_t> version, std::string status = "WORKING") {
    core::Order o;
    o.orderId = std::move(id);
    o.version = version;
    o.status = std::move(status);
    o.side = "BUY";
    o.quantity = 5.0;
    o.finalStatus = false;
    return o;
}

// A separate SQLite connection that reads or alters the journal's file outside the journal code;
// sqlite3_open creates the file when it is missing, which SetUpFailuresAndReaderErrors relies on.
struct Db {
    sqlite3* h = nullptr;
    explicit Db(const std::filesystem::path& p) { sqlite3_open(p.c_str(), &h); }
    ~Db() { sqlite3_close(h); }
    // ASSERT_EQ inside a void member returns only from exec: a failed statement records a fatal
    // failure, but the calling test carries on.
    void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h); }
    // Returns the first column of every row as text, with SQL NULL shown as the string "NULL".
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto* t = sqlite3_column_text(s, 0);
            out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        sqlite3_finalize(s);
        return out;
    }
};

// history_window runs from the latest New York midnight up to now. That midnight is 05:00 UTC
// under EST and 04:00 UTC under EDT, and the offset in force at the midnight decides which
// applies, not the offset at now.
TEST(NewYorkTime, DayBoundsHistoryWindowAndPrintTimes) {
    struct Case {
        std::int64_t now;
        std::int64_t from;
    };
    const std::vector<Case> cases = {
        {utc(2026, 1, 16, 4, 30), utc(2026, 1, 15, 5, 0)},     // 23:30 EST: 23.5 hours back
        {utc(2026, 1, 15, 5, 10), utc(2026, 1, 15, 5, 0)},     // 00:10 EST: 10 minutes back
        {utc(2026, 7, 15, 3, 59), utc(2026, 7, 14, 4, 0)},     // 23:59 EDT
        {utc(2026, 3, 8, 15, 0), utc(2026, 3, 8, 5, 0)},       // spring forward: midnight was still EST
        {utc(2026, 11, 1, 15, 0), utc(2026, 11, 1, 4, 0)},     // fall back: midnight was still EDT
    };
    for (const auto& c : cases) {
        // The window's end is always the given instant itself.
        const auto [from, to] = history_window(at(c.now));
        EXPECT_EQ(from, c.from) << c.now;
        EXPECT_EQ(to, c.now);
    }
    // 8 March 2026 runs from 05:00 UTC (midnight EST) to 04:00 UTC on the 9th (midnight EDT), so
    // it has 23 hours.
    const auto day = new_york_day(at(utc(2026, 3, 8, 15, 0)));
    ASSERT_TRUE(day.has_value());
    EXPECT_EQ(day->end_ms - day->start_ms, 23 * 3600 * 1000LL);  // the short day

    // 14:30 UTC is 09:30 in January (EST) and 10:30 in July (EDT); the milliseconds always print
    // as three digits.
    EXPECT_EQ(new_york_time_text(utc(2026, 1, 15, 14, 30, 0, 125)), "09:30:00.125");
    EXPECT_EQ(new_york_time_text(utc(2026, 7, 15, 14, 30)), "10:30:00.000");
    // An instant too large to turn into a calendar time prints as empty text rather than failing.
    EXPECT_EQ(new_york_time_text(std::numeric_limits<std::int64_t>::max()), "");
    // Truncates to whole seconds: .999 is dropped, not rounded up to the next minute.
    EXPECT_EQ(utc_sql_text(utc(2026, 1, 15, 23, 59, 59, 999)), "2026-01-15 23:59:59");
}

// Each test gets a temporary home whose data folder may not exist yet. The journal's stderr lines
// go into captured, and TearDown detaches it so no later write lands in a destroyed string.
struct Journal : ::testing::Test {
    testing_support::TempHome home;
    std::filesystem::path path = home.root() / "data" / "orders.db";
    std::string captured;
    void SetUp() override { core::detail::set_stderr_capture_for_testing(&captured); }
    void TearDown() override { core::detail::set_stderr_capture_for_testing(nullptr); }

    // Writes the lists through one writer and waits for it to finish.
    void write(const std::vector<std::pair<std::string, std::vector<core::Order>>>& lists) {
        // Tests open the file only after this returns, because the writer has then shut down
        // within 10 s; the shutdown goes after every list, and each list goes through the same
        // writer.
        auto tx = start_order_journal(path);
        ASSERT_TRUE(tx) << tx.error();
        for (const auto& [account, orders] : lists) journal_orders(*tx, account, orders);
        ASSERT_TRUE(tx->try_send(JournalShutdown{}).ok());
        ASSERT_TRUE(wait_for_journal_writers(10s));
    }
};

// Traced: (1,1) and (1,2) are stored, the empty list adds nothing, and the FILLED (1,2) from
// account "" replaces the earlier (1,2). The two (NULL,1) rows both stay, as do the two ("2",NULL)
// rows, which makes 6 in all.
TEST_F(Journal, VersionsReplaceAndAppendInOneFile) {
    write({{"ACC", {order("1", 1), order("1", 2)}}, {"ACC", {}}, {"", {order("1", 2, "FILLED")}},
           {"ACC", {order(std::nullopt, 1), order(std::nullopt, 1), order("2", std::nullopt)}},
           {"ACC", {order("2", std::nullopt)}}});
    Db db(path);
    EXPECT_EQ(db.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // (1,2) replaced by its later copy; NULL ids and versions never collide.
    EXPECT_EQ(db.column("SELECT status || '/' || account_id FROM orders WHERE order_id = '1' ORDER BY version"),
              (std::vector<std::string>{"WORKING/ACC", "FILLED/"}));
    EXPECT_EQ(db.column("SELECT count(*) FROM orders"), std::vector<std::string>{"6"});
    // LIMIT 1 without ORDER BY is enough, since every order carries the same side, quantity and
    // final flag; the "5.0" shows quantity is stored as a real.
    EXPECT_EQ(db.column("SELECT final_status || ' ' || quantity || ' ' || side FROM orders LIMIT 1"),
              std::vector<std::string>{"0 5.0 BUY"});
    EXPECT_NE(captured.find("[order-logger] started, db=" + path.string() + "\n"), std::string::npos);
    EXPECT_NE(captured.find("[order-logger] shutting down\n"), std::string::npos);

    // Orders logged a moment ago fall in the current New York day, so all six are listed.
    const auto listed = session_orders_json(path, std::chrono::time_point_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now()));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(nlohmann::json::parse(listed.value()).size(), 6u);
}

TEST_F(Journal, AFailingInsertLosesOnlyItsOwnOrder) {
    {
        // The table must exist before the trigger below can be attached to it.
        auto tx = start_order_journal(path);  // creates the table
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->try_send(JournalShutdown{}).ok());
        ASSERT_TRUE(wait_for_journal_writers(10s));
    }
    Db(path).exec("CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'bad' "
                  "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    captured.clear();
    // The first list is a, bad, b. The trigger aborts only 'bad', so b after it and c in the next
    // list are still stored.
    write({{"ACC", {order("a", 1), order("bad", 1), order("b", 1)}}, {"ACC", {order("c", 1)}}});
    Db db(path);
    EXPECT_EQ(db.column("SELECT order_id FROM orders ORDER BY order_id"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_NE(captured.find("[order-logger] insert error: refused by test\n"), std::string::npos) << captured;
    // find equal to rfind means that, once found, the text appears exactly once, so a list with a
    // failure logs a single line.
    EXPECT_EQ(captured.find("insert error"), captured.rfind("insert error"));  // one line for the list
}

TEST_F(Journal, SetUpFailuresAndReaderErrors) {
    std::filesystem::create_directories(home.root() / "data");
    // A plain file where a folder is needed makes creating data/blocker fail.
    testing_support::write_file(home.root() / "data" / "blocker", "x");
    auto r = start_order_journal(home.root() / "data" / "blocker" / "orders.db");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to create DB directory: ")) << r.error();
    // 4096 bytes of 'x' carry no SQLite header, so reading the file fails.
    testing_support::write_file(path, std::string(4096, 'x'));

    const auto now = at(utc(2026, 1, 15, 18, 0));
    // A missing journal lists as an empty array rather than an error.
    EXPECT_EQ(session_orders_json(home.root() / "missing.db", now).value(), "[]");
    auto q = session_orders_json(path, now);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), "Query failed: file is not a database");
    std::filesystem::remove(path);
    // A valid database without the orders table gives a different query error.
    Db(path).exec("CREATE TABLE other (x)");
    q = session_orders_json(path, now);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), "Query failed: no such table: orders");
}

// Keeps only the permission bits. A failed stat is an EXPECT, so the test continues and reads a
// zeroed mode.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Appends to the whole file name, giving for example orders.db-wal, with no path separator.
std::filesystem::path side(const std::filesystem::path& p, const char* suffix) {
    auto out = p;
    out += suffix;
    return out;
}

// A umask that lets everything through, for one test.
struct OpenUmask {
    // umask(0) returns the previous mask, which the destructor puts back. With no mask, modes of
    // 0600 or 0700 can only come from the code setting them.
    mode_t old = ::umask(0);
    ~OpenUmask() { ::umask(old); }
};

TEST_F(Journal, FolderDatabaseAndSideFilesArePrivateWhateverTheUmask) {
    OpenUmask open_umask;
    {
        // A fresh journal in a folder that does not exist yet.
        auto tx = start_order_journal(path);
        ASSERT_TRUE(tx) << tx.error();
        // A folder that the journal creates itself gets 0700.
        EXPECT_EQ(mode_of(path.parent_path()), 0700u);
        // The writer holds its connection open: the side files are there now.
        for (const auto& p : {path, side(path, "-wal"), side(path, "-shm")}) EXPECT_EQ(mode_of(p), 0600u) << p;
        ASSERT_TRUE(tx->try_send(JournalShutdown{}).ok());
        ASSERT_TRUE(wait_for_journal_writers(10s));
    }
    // Files an earlier run left readable by others are narrowed at the next start; the folder that
    // exists keeps its mode.
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms(0755));
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    // other stays open to the end of the test, so the side files are not removed when a connection
    // closes, and the next start finds them at 0644.
    Db other(path);  // keeps the side files in place
    other.exec("PRAGMA journal_mode=WAL; INSERT INTO orders (order_id) VALUES ('kept')");
    for (const char* s : {"-wal", "-shm"}) std::filesystem::permissions(side(path, s), std::filesystem::perms(0644));
    auto tx = start_order_journal(path);
    ASSERT_TRUE(tx) << tx.error();
    for (const auto& p : {path, side(path, "-wal"), side(path, "-shm")}) EXPECT_EQ(mode_of(p), 0600u) << p;
    EXPECT_EQ(mode_of(path.parent_path()), 0755u);
    ASSERT_TRUE(tx->try_send(JournalShutdown{}).ok());
    ASSERT_TRUE(wait_for_journal_writers(10s));
}

TEST_F(Journal, AFileThatIsNoDatabaseIsMovedAsideWholeAndAFreshJournalStarts) {
    // Hooks onto this logger target for the test; the eight-line ring is enough for the two WARN
    // lines expected.
    test::LogSink sink("varnel2::trading_cmds", 8);

    std::filesystem::create_directories(path.parent_path());
    // The name is the journal name plus a UTC stamp (eight digits, T, six digits, Z). The two
    // moves below can fall in the same second, so an optional dash and number are also accepted.
    const std::regex moved_name("orders\\.db\\.corrupt-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?");
    // The two runs use different junk bytes, so each moved file can be matched to its run.
    std::vector<std::string> contents = {std::string(4096, 'x'), std::string(4096, 'y')};
    for (const auto& bytes : contents) {
        testing_support::write_file(path, bytes);
        // A side file whose text names its run checks that the side file moves with its main file.
        testing_support::write_file(side(path, "-wal"), "wal of " + bytes.substr(0, 1));
        // The start finds a file that is not a database, moves it aside, creates a fresh journal
        // and stores "after".
        write({{"ACC", {order("after", 1)}}});
        Db db(path);
        EXPECT_EQ(db.column("SELECT order_id FROM orders"), std::vector<std::string>{"after"});
    }
    // Both damaged files are kept, each with its own side file; nothing was deleted.
    std::vector<std::string> kept_main, kept_wal;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
        const std::string name = e.path().filename().string();
        if (std::regex_match(name, moved_name)) kept_main.push_back(testing_support::read_file(e.path()));
        else if (name.ends_with("-wal") && std::regex_match(name.substr(0, name.size() - 4), moved_name))
            kept_wal.push_back(testing_support::read_file(e.path()));
    }
    // Directory iteration order is unspecified, so both lists are sorted before comparing.
    std::sort(kept_main.begin(), kept_main.end());
    std::sort(kept_wal.begin(), kept_wal.end());
    EXPECT_EQ(kept_main, contents);
    EXPECT_EQ(kept_wal, (std::vector<std::string>{"wal of x", "wal of y"}));
    // One WARN line per move, naming the new path.
    const auto lines = sink->last_raw();
    std::size_t warned = 0;
    for (const auto& l : lines) {
        if (l.level != spdlog::level::warn) continue;
        const std::string text(l.payload.data(), l.payload.size());
        // Each warning names the moved file's new path and SQLite's reason.
        EXPECT_NE(text.find(path.parent_path().string() + "/orders.db.corrupt-"), std::string::npos) << text;
        EXPECT_NE(text.find("file is not a database"), std::string::npos) << text;
        ++warned;
    }
    EXPECT_EQ(warned, 2u);
}

TEST_F(Journal, AJournalMovedAsideIsPrivateWithItsSideFiles) {
    OpenUmask open_umask;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms(0755));
    for (const auto& p : {path, side(path, "-wal"), side(path, "-shm")}) {
        testing_support::write_file(p, std::string(4096, 'x'));
        std::filesystem::permissions(p, std::filesystem::perms(0644));
    }
    write({{"ACC", {order("after", 1)}}});
    std::size_t moved = 0;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
        if (e.path().filename().string().find(".corrupt-") == std::string::npos) continue;
        EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
        ++moved;
    }
    // Three files moved: the main file, -wal and -shm.
    EXPECT_EQ(moved, 3u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0755u);
}

TEST_F(Journal, ListsTheNewYorkDayNewestFirstAndSkipsBadRows) {
    // An empty write just creates the journal and its table.
    write({});
    Db db(path);
    // raw is spliced in as an SQL literal: either a quoted string or a bare number.
    auto row = [&](const std::string& logged_at, const std::string& id, const std::string& raw) {
        db.exec("INSERT INTO orders (logged_at, order_id, raw_json) VALUES ('" + logged_at + "', '" + id + "', " + raw + ")");
    };
    const std::string ok = R"('{"orderId":"ID","version":1}')";
    auto raw = [&](const std::string& id) { return std::regex_replace(ok, std::regex("ID"), id); };
    // 04:59:59 UTC on the 15th is 23:59:59 EST on the 14th, one second before the window opens.
    row("2026-01-15 04:59:59", "yesterday", raw("yesterday"));   // 23:59:59 EST on the 14th
    row("2026-01-15 05:00:00", "open", raw("open"));
    // Both rows share a logged_at; the expected order puts the later insert first.
    row("2026-01-15 20:00:00", "same-second-1", raw("same-second-1"));
    row("2026-01-15 20:00:00", "same-second-2", raw("same-second-2"));
    row("2026-01-16 02:30:00", "evening", raw("evening"));       // 21:30 EST, already the 16th in UTC
    // Text that is not JSON, and JSON that is not an object, are skipped without failing the list.
    row("2026-01-15 12:00:00", "broken", "'{not json'");
    row("2026-01-15 12:00:01", "number", "42");
    row("2026-01-16 05:00:00", "tomorrow", raw("tomorrow"));
    // Now is 03:00 UTC on the 16th, which is 22:00 EST on the 15th, so the window is 05:00 UTC on
    // the 15th to now. "open", at exactly 05:00:00, is inside, so the start is inclusive;
    // "evening", at 02:30 UTC on the 16th, is in, and "tomorrow" is out.
    const auto listed = session_orders_json(path, at(utc(2026, 1, 16, 3, 0)));  // 22:00 EST on the 15th
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& o : nlohmann::json::parse(listed.value())) ids.push_back(o["orderId"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"evening", "same-second-2", "same-second-1", "open"}));
}

}  // namespace
}  // namespace varnel::app
