// The order, search, quote, short-locate and diagnostic commands through the real dispatcher, against
// a scripted broker, with the trading state seeded directly.
#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/src/dispatcher.hpp"
#include "app/src/runtime_access.hpp"
#include "app/src/shared_state.hpp"
#include "app/tests/log_sink.hpp"
#include "core/src/debug_log.hpp"
#include "core/src/stderr_line.hpp"
#include "core/tests/support/config_env.hpp"
#include "testing/src/fake_broker.hpp"
#include "testing/src/fake_shell.hpp"

namespace varnel::app {
namespace {

using testing::FakeBroker;
using testing::FakeShell;
using testing::RecordingResponder;
using Op = FakeBroker::Op;
using Args = std::vector<std::string>;

// Turns a responder answer into "ok:" or "err:" followed by its text, the single form every
// expectation here compares against; an answer of JSON null reads "ok:null".
std::string outcome(const RecordingResponder::Answer& a) { return (a.ok ? "ok:" : "err:") + a.text; }

// Builds an instrument that gets an IS_EASY_TO_BORROW field only when a borrow flag is given. The
// search cases show "true" surfacing as ETB, "false" as HTB, and no field as a null borrow status.
core::Instrument instrument(std::string id, std::string symbol, std::string description,
                            std::optional<std::string> easy_to_borrow = std::nullopt) {
    core::Instrument i;
    i.id = std::move(id);
    i.symbol = std::move(symbol);
    i.description = std::move(description);
    // The whole map is replaced by this one entry.
    if (easy_to_borrow) i.additionalFields = core::OrderedTextMap{{"IS_EASY_TO_BORROW", *easy_to_borrow}};
    return i;
}

// Builds a position whose quantity may be absent, as for MSFT in the session state. A non-empty
// code gives it a position key with only its second member set, and the close cases show that code
// matched in place of the symbol.
core::Position position(std::string symbol, std::optional<double> quantity, std::string code = "") {
    core::Position p;
    p.symbol = std::move(symbol);
    p.quantity = quantity;
    if (!code.empty()) p.positionKey = core::PositionKey{std::nullopt, std::move(code)};
    return p;
}

// Only the id and status vary between requests, so the reading test can tell the emitted updates
// apart by id alone.
core::ShortLocateRequest locate(std::string id, core::ShortLocateStatus status) {
    core::ShortLocateRequest r;
    r.id = std::move(id);
    r.symbol = "GME";
    r.requestedQuantity = 100;
    r.destination = "LOC";
    r.status = status;
    r.createdAt = "2026-12-16T15:00:00Z";
    return r;
}

// A session's state: account ACC-1; AAPL long 100 (instrument 101, easy to borrow), TSLA short 7,
// MSFT without a quantity, ZERO flat, a position reached by its code, a fraction of a share.
core::AppState session_state() {
    core::AppState st;
    // ACC-1 is the account id that cancel_order sends to the broker ahead of the chain id.
    st.current_account = core::Account{"ACC-1", {}, {}, {}, {}, {}};
    st.instruments = {instrument("101", "AAPL", "Apple", "true"), instrument("102", "STRASSE", "Street Corp"),
                      instrument("103", "brk.b", "Berkshire", "false"), instrument("104", "AAPLW", "Warrant")};
    // AAPL appears twice, long 100 and short 3. The close cases size and side against the long 100
    // entry, and the order cases treat a SELL of aapl as closing.
    st.positions = {position("AAPL", 100), position("TSLA", -7), position("MSFT", std::nullopt),
                    position("ZERO", 0), position("OTHER", 20, "CODE9"), position("PART", 0.4),
                    position("AAPL", -3)};
    return st;
}

// Fixture wiring the real dispatcher to a fake shell and a scripted broker. Members are built in
// declaration order, so the shell exists before setup_app receives it and the broker before the
// constructor installs it. The constructor then writes the broker slot and the trading state
// directly.
struct Trading {
    // Declared first, so it is built before and destroyed after every other member.
    testing_support::TempHome home;
    std::shared_ptr<FakeShell> shell = FakeShell::with_main_window();
    shell::Dispatcher dispatcher = make_dispatcher(command_executor);
    // Shared state from the application's own setup with default configuration. Tests later
    // overwrite its trading state through lock_blocking to change what a command sees mid-test.
    std::shared_ptr<SharedState> state = setup_app(shell, Varnel2Config::defaults());
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();

    // The default is a connected session with session_state(). Trading(false, std::nullopt) models
    // neither a broker nor a state, and Trading(true, std::nullopt) a broker before any state has
    // arrived.
    explicit Trading(bool connected = true, std::optional<core::AppState> st = session_state()) {
        // When not connected, the broker slot keeps whatever setup_app put there, which the tests
        // show answering "Not connected".
        if (connected) *state->broker.lock_blocking() = broker;
        *state->trading_state.lock_blocking() = std::move(st);
    }

    // Hands one invocation to the dispatcher and returns its responder at once, without waiting.
    // This lets a test keep a broker call held and issue other commands meanwhile.
    std::shared_ptr<RecordingResponder> start(const std::string& command, const std::string& args) {
        auto fi = testing::make_invoke(command, args);
        dispatcher(shell, std::move(fi.invoke));
        return fi.responder;
    }
    // Runs a command and waits up to thirty seconds for its answer. A missing answer is recorded
    // as a failure and returned as "<no answer>", so the caller's own comparison fails instead of
    // dereferencing an empty optional. The default "{}" suits commands without arguments.
    std::string call(const std::string& command, const std::string& args = "{}") {
        auto r = start(command, args);
        auto a = r->wait(std::chrono::seconds(30));
        EXPECT_TRUE(a.has_value()) << command << " was not answered";
        return a ? outcome(*a) : "<no answer>";
    }
    // Collects the argument lists of every recorded broker call of one kind, in call order. The
    // fake records them as text, so quantities read like "10.0" and absent values like "null".
    std::vector<Args> args_of(Op op) const {
        std::vector<Args> out;
        for (const auto& c : broker->calls(op)) out.push_back(c.args);
        return out;
    }
};

// Builds place_order arguments by plain concatenation with no escaping; quantity goes in as a bare
// JSON number and extra must begin with a comma. For example, order("AAPL", "BUY", "MARKET", "1")
// yields {"symbol":"AAPL","side":"BUY","orderType":"MARKET","quantity":1,"tif":"DAY"}.
std::string order(const std::string& symbol, const std::string& side, const std::string& type, const std::string& qty,
                  const std::string& extra = "") {
    return R"({"symbol":")" + symbol + R"(","side":")" + side + R"(","orderType":")" + type + R"(","quantity":)" + qty +
           R"(,"tif":"DAY")" + extra + "}";
}

// Without a broker or state, every broker-backed command answers "Not connected" and the fake
// records nothing.
TEST(TradingFrame, WithoutABrokerEveryBrokerCommandAnswersNotConnected) {
    Trading t(false, std::nullopt);
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"place_order", order("AAPL", "BUY", "MARKET", "1")},
        {"cancel_order", R"({"orderChainId":"c1"})"},  // before the missing account is noticed
        {"close_position", R"({"positionCode":"P1","symbol":"AAPL"})"},
        {"close_symbol_position", R"({"symbol":"AAPL","fraction":1})"},
        {"search_symbol", R"({"query":"AAPL"})"},
        {"subscribe_quotes", R"({"symbols":["AAPL"]})"},
        {"request_short_locate", R"({"symbol":"GME","quantity":100,"destination":"LOC"})"},
        {"accept_short_locate", R"({"locateId":"L1"})"},
        {"decline_short_locate", R"({"locateId":"L1"})"},
    };
    for (const auto& [cmd, args] : calls) EXPECT_EQ(t.call(cmd, args), "err:Not connected") << cmd;
    // A kept state without a broker: the position checks pass, then the broker is missing.
    *t.state->trading_state.lock_blocking() = session_state();
    EXPECT_EQ(t.call("close_symbol_position", R"({"symbol":"AAPL","fraction":1})"), "err:Not connected");
    // The fake was never installed, so neither pass can have reached it.
    EXPECT_TRUE(t.broker->calls().empty());
}

// The symbol reaches the broker as typed, and quantities and prices as doubles. The instrument id
// is found by the upper-cased symbol: aapl gives 101, straße gives STRASSE's 102, and tsla and
// Cyrillic text give none. The effect is CLOSING only when the side reduces an existing position,
// as when selling long AAPL or buying short TSLA, but not when selling MSFT, which has no
// quantity.
TEST(OrderCommands, PlaceOrderLooksUpTheUpperCasedSymbolAndSendsItAsGiven) {
    Trading t;
    struct Case {
        std::string args;
        Args sent;  // symbol, side, type, qty, price, stop, tif, effect, instrument id
    };
    const std::vector<Case> cases = {
        {order("aapl", "SELL", "LIMIT", "10", R"(,"price":12)"),
         {"aapl", "SELL", "LIMIT", "10.0", "12.0", "null", "DAY", "CLOSING", "101"}},
        {order("AAPL", "BUY", "MARKET", "0.5", R"(,"price":null)"),
         {"AAPL", "BUY", "MARKET", "0.5", "null", "null", "DAY", "null", "101"}},
        {order("tsla", "BUY", "STOP_LIMIT", "7", R"(,"price":251.5,"stopPrice":250)"),
         {"tsla", "BUY", "STOP_LIMIT", "7.0", "251.5", "250.0", "DAY", "CLOSING", "null"}},
        {order("TSLA", "SELL", "STOP_MARKET", "1", R"(,"stopPrice":1.25)"),
         {"TSLA", "SELL", "STOP_MARKET", "1.0", "null", "1.25", "DAY", "null", "null"}},
        {order("MSFT", "SELL", "MARKET", "1"), {"MSFT", "SELL", "MARKET", "1.0", "null", "null", "DAY", "null", "null"}},
        // An expanding letter: the look-up finds STRASSE, the broker gets the text as typed.
        {order("stra\u00dfe", "BUY", "MARKET", "3"),
         {"stra\u00dfe", "BUY", "MARKET", "3.0", "null", "null", "DAY", "null", "102"}},
        {order("\u0430\u0431\u0432", "BUY", "MARKET", "1"),
         {"\u0430\u0431\u0432", "BUY", "MARKET", "1.0", "null", "null", "DAY", "null", "null"}},
    };
    // One fixed broker answer serves every case; its text comes back as a JSON string, hence the
    // escaped quotes in the expected answer.
    t.broker->answer_text(Op::place_order, "{\"orderId\":\"9\"}");
    for (const auto& c : cases) {
        // Cleared per case so args_of holds exactly this case's single call.
        t.broker->clear_calls();
        EXPECT_EQ(t.call("place_order", c.args), R"(ok:"{\"orderId\":\"9\"}")") << c.args;
        EXPECT_EQ(t.args_of(Op::place_order), std::vector<Args>{c.sent}) << c.args;
    }
}

// Validation runs before the broker. Side is checked case-sensitively although the symbol look-up
// upper-cases. Quantity must be above zero and at most 10000000. LIMIT needs a positive price, and
// STOP_MARKET needs a stop price, for which a limit price does not stand in. A symbol of only
// whitespace, U+3000 included, counts as empty.
TEST(OrderCommands, BadOrdersAreRefusedBeforeTheBroker) {
    Trading t;
    const std::string side_error = "err:config error: Order side must be \"BUY\" or \"SELL\" (got ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {order("AAPL", "sell", "MARKET", "1"), side_error + "\"sell\")"},
        {order("AAPL", "", "MARKET", "1"), side_error + "\"\")"},
        {order("AAPL", "SHORT", "MARKET", "1"), side_error + "\"SHORT\")"},
        {order("AAPL", "BUY", "MARKET", "0"),
         "err:config error: Order quantity must be a finite number above zero (got 0.0)"},
        {order("AAPL", "BUY", "MARKET", "-1"),
         "err:config error: Order quantity must be a finite number above zero (got -1.0)"},
        {order("AAPL", "BUY", "MARKET", "1e308"),
         "err:config error: Order quantity 1e308 is above the maximum of 10000000.0"},
        {order("AAPL", "BUY", "LIMIT", "1"), "err:config error: A finite limit price above zero is required for LIMIT orders"},
        {order("AAPL", "BUY", "LIMIT", "1", R"(,"price":0)"),
         "err:config error: A finite limit price above zero is required for LIMIT orders"},
        {order("AAPL", "BUY", "STOP_MARKET", "1", R"(,"price":5)"),
         "err:config error: A finite stop price above zero is required for STOP_MARKET orders"},
        {order("AAPL", "BUY", "TRAILING", "1"),
         "err:config error: Unknown order type \"TRAILING\" (expected MARKET, LIMIT, STOP_MARKET or STOP_LIMIT)"},
        {order("", "BUY", "MARKET", "1"), "err:Symbol cannot be empty"},
        {order(" \u3000", "BUY", "MARKET", "1"), "err:Symbol cannot be empty"},
        // Argument errors come from the dispatcher, before anything runs.
        {R"({"symbol":"AAPL","orderType":"MARKET","quantity":1,"tif":"DAY"})",
         "err:invalid args `side` for command `place_order`: command place_order missing required key side"},
    };
    for (const auto& [args, answer] : cases) EXPECT_EQ(t.call("place_order", args), answer) << args;
    // No case got as far as the broker.
    EXPECT_TRUE(t.broker->calls().empty());
}

TEST(OrderCommands, TheDebugLineComesFirstAlsoWithoutABroker) {
    // Named by process id so concurrent runs of this binary do not share the file.
    const std::string path = (std::filesystem::temp_directory_path() / ("varnel2-order-" + std::to_string(::getpid()))).string();
    // The debug log settings are process-wide, so they are saved here and restored after.
    const std::string old_path = core::debug_log_path();
    const bool old_on = core::debug_log_enabled();
    core::set_debug_log(path, true);
    {
        // The inner scope ends the fixture before the settings are restored and the file is read.
        // Trading(false) keeps the session state but has no broker.
        Trading t(false);
        // The first order fails on the missing broker and the second on its side, yet both must be
        // logged, so the log line is written before either check.
        EXPECT_EQ(t.call("place_order", order("aapl", "BUY", "LIMIT", "100", R"(,"price":12,"stopPrice":null)")),
                  "err:Not connected");
        EXPECT_EQ(t.call("place_order", order("AAPL", "sell", "STOP_MARKET", "0.5", R"(,"stopPrice":1e-7)")),
                  "err:config error: Order side must be \"BUY\" or \"SELL\" (got \"sell\")");
    }
    // Restored before reading, so later tests keep the earlier log configuration.
    core::set_debug_log(old_path, old_on);
    const std::string text = testing_support::read_file(path);
    std::filesystem::remove(path);
    // Values are logged as given: symbol and side are not normalized, prices appear in the
    // optional form Some(12.0) or None, and 1e-7 keeps its exponent form.
    EXPECT_NE(text.find("] [order] place_order: symbol=aapl side=BUY type=LIMIT qty=100 price=Some(12.0) stop=None "
                        "tif=DAY\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] [order] place_order: symbol=AAPL side=sell type=STOP_MARKET qty=0.5 price=None "
                        "stop=Some(1e-7) tif=DAY\n"),
              std::string::npos)
        << text;
}

// The closing order is opposite to the position's sign, with the upper-cased symbol and effect
// CLOSING; it is MARKET unless a price makes it LIMIT. The cases fit a quantity of min(|q|, max(1,
// ceil(fraction × |q|))). So 0.333 × 100 = 33.3 gives 34, 0.5 × 7 = 3.5 gives 4, fraction 2 caps
// at 100, and 0 or -1 floor at 1. For PART, 0.5 × 0.4 rounds up to 1, then caps at 0.4.
TEST(OrderCommands, CloseSymbolPositionSizesAndSendsTheClosingOrder) {
    Trading t;
    struct Case {
        std::string args;
        std::string answer;
        Args sent;  // empty: the broker is not called
    };
    // Fixes the fields every closing order shares: no stop, DAY, CLOSING.
    auto sent = [](std::string sym, std::string side, std::string type, std::string qty, std::string price,
                   std::string id) { return Args{sym, side, type, qty, price, "null", "DAY", "CLOSING", id}; };
    // The answer the fake gives for place_order in this test, where no text has been scripted.
    const std::string ok = "ok:\"place_order ok\"";
    const std::vector<Case> cases = {
        {R"({"symbol":"aapl","fraction":0.5})", ok, sent("AAPL", "SELL", "MARKET", "50.0", "null", "101")},
        {R"({"symbol":"AAPL","fraction":0.333})", ok, sent("AAPL", "SELL", "MARKET", "34.0", "null", "101")},
        {R"({"symbol":"AAPL","fraction":1})", ok, sent("AAPL", "SELL", "MARKET", "100.0", "null", "101")},
        {R"({"symbol":"AAPL","fraction":2})", ok, sent("AAPL", "SELL", "MARKET", "100.0", "null", "101")},
        {R"({"symbol":"AAPL","fraction":0})", ok, sent("AAPL", "SELL", "MARKET", "1.0", "null", "101")},
        {R"({"symbol":"AAPL","fraction":-1})", ok, sent("AAPL", "SELL", "MARKET", "1.0", "null", "101")},
        {R"({"symbol":"AAPL","fraction":0.001,"price":10.5})", ok, sent("AAPL", "SELL", "LIMIT", "1.0", "10.5", "101")},
        {R"({"symbol":"TSLA","fraction":0.5})", ok, sent("TSLA", "BUY", "MARKET", "4.0", "null", "null")},
        {R"({"symbol":"PART","fraction":0.5})", ok, sent("PART", "SELL", "MARKET", "0.4", "null", "null")},
        {R"({"symbol":"code9","fraction":1})", ok, sent("CODE9", "SELL", "MARKET", "20.0", "null", "null")},
        {R"({"symbol":"nope","fraction":1})", "err:No position found for nope", {}},
        {R"({"symbol":"MSFT","fraction":1})", "err:Position for MSFT has zero quantity", {}},
        {R"({"symbol":"zero","fraction":1})", "err:Position for zero has zero quantity", {}},
        {R"({"symbol":"","fraction":1})", "err:No position found for ", {}},
        {R"({"symbol":"AAPL","fraction":1,"price":-2})",
         "err:config error: A finite limit price above zero is required for LIMIT orders", {}},
    };
    for (const auto& c : cases) {
        t.broker->clear_calls();
        EXPECT_EQ(t.call("close_symbol_position", c.args), c.answer) << c.args;
        EXPECT_EQ(t.args_of(Op::place_order), c.sent.empty() ? std::vector<Args>{} : std::vector<Args>{c.sent})
            << c.args;
    }
    // A connected broker with no state yet answers "Not connected", not "No position found".
    Trading before_connect(true, std::nullopt);
    EXPECT_EQ(before_connect.call("close_symbol_position", R"({"symbol":"AAPL","fraction":1})"), "err:Not connected");
}

// cancel_order prefixes the current account id, while close_position passes code and symbol
// untouched. Broker failures come back in their error's own text: config errors as "config error:
// ..." and HTTP failures with status and URL.
TEST(OrderCommands, CancelAndCloseByCodePassTheirArgumentsAndTheBrokersTexts) {
    Trading t;
    EXPECT_EQ(t.call("cancel_order", R"({"orderChainId":"chain-7"})"), "ok:\"cancel_order ok\"");
    EXPECT_EQ(t.args_of(Op::cancel_order), (std::vector<Args>{{"ACC-1", "chain-7"}}));
    EXPECT_EQ(t.call("close_position", R"({"positionCode":"p-1","symbol":"aapl"})"), "ok:\"close_position ok\"");
    EXPECT_EQ(t.args_of(Op::close_position), (std::vector<Args>{{"p-1", "aapl"}}));

    t.broker->fail(Op::close_position, core::CoreError::config("Use close_symbol_position for aapl instead"));
    EXPECT_EQ(t.call("close_position", R"({"positionCode":"p-1","symbol":"aapl"})"),
              "err:config error: Use close_symbol_position for aapl instead");
    t.broker->fail(Op::place_order, core::CoreError::from_http_status(400, "https://x/api/orders/single", "bad"));
    EXPECT_EQ(t.call("place_order", order("AAPL", "BUY", "MARKET", "1")),
              "err:HTTP error: HTTP 400 from https://x/api/orders/single: bad");

    // Without a current account, or without any state, cancel_order fails before the broker. The
    // final count of one is the successful first cancel.
    auto no_account = session_state();
    no_account.current_account.reset();
    *t.state->trading_state.lock_blocking() = no_account;
    EXPECT_EQ(t.call("cancel_order", R"({"orderChainId":"chain-7"})"), "err:No account ID available");
    *t.state->trading_state.lock_blocking() = std::nullopt;
    EXPECT_EQ(t.call("cancel_order", R"({"orderChainId":"chain-7"})"), "err:No account ID available");
    EXPECT_EQ(t.broker->calls(Op::cancel_order).size(), 1u);
}

// search_symbol looks in the state first. An exact match, case-insensitive and with ß matching SS,
// returns that instrument's borrow status. A prefix match returns the first instrument starting
// with the query and a null status, so an empty query yields AAPL. Only when the state has no
// match is the broker asked.
TEST(SearchSymbol, FromTheStateFirstThenTheBroker) {
    Trading t;
    const std::string aapl = R"(ok:{"borrow_status":"ETB","description":"Apple","symbol":"AAPL"})";
    const std::vector<std::pair<std::string, std::string>> from_state = {
        {"aapl", aapl},
        {"AAPL", aapl},
        // Found only by its beginning: the badge of AAPL must not show for what was typed.
        {"AA", R"(ok:{"borrow_status":null,"description":"Apple","symbol":"AAPL"})"},
        {"", R"(ok:{"borrow_status":null,"description":"Apple","symbol":"AAPL"})"},
        {"BRK.B", R"(ok:{"borrow_status":"HTB","description":"Berkshire","symbol":"brk.b"})"},
        {"stra\u00dfe", R"(ok:{"borrow_status":null,"description":"Street Corp","symbol":"STRASSE"})"},
    };
    for (const auto& [q, answer] : from_state)
        EXPECT_EQ(t.call("search_symbol", R"({"query":")" + q + R"("})"), answer) << q;
    // Every query above was answered from the state.
    EXPECT_TRUE(t.broker->calls().empty());

    auto hit = [](std::string name, std::string description) {
        core::SymbolSuggest s;
        s.name = std::move(name);
        s.description = std::move(description);
        return s;
    };
    // The query is sent upper-cased. Among the suggestions, an exact name wins over an earlier
    // one, MSFT over MSFTX; without an exact name, the first suggestion is taken, IBMX.
    t.broker->answer_suggestions({hit("MSFTX", "Other"), hit("MSFT", "Microsoft")});
    EXPECT_EQ(t.call("search_symbol", R"({"query":"msft"})"),
              R"(ok:{"borrow_status":null,"description":"Microsoft","symbol":"MSFT"})");
    EXPECT_EQ(t.args_of(Op::search_symbols), std::vector<Args>{{"MSFT"}});
    t.broker->answer_suggestions({hit("IBMX", "First"), hit("IBMY", "Second")});
    EXPECT_EQ(t.call("search_symbol", R"({"query":"ibm"})"),
              R"(ok:{"borrow_status":null,"description":"First","symbol":"IBMX"})");

    // Nothing found: the instrument information decides, with its own borrow status.
    t.broker->answer_suggestions({});
    // An empty suggestion list falls back to instrument information, whose own flag "false"
    // becomes HTB.
    t.broker->answer_instrument(instrument("9", "GME", "GameStop", "false"));
    EXPECT_EQ(t.call("search_symbol", R"({"query":"gme"})"), R"(ok:{"borrow_status":"HTB","description":"GameStop","symbol":"GME"})");
    EXPECT_EQ(t.args_of(Op::instrument_info), std::vector<Args>{{"GME"}});
    // With both broker calls failing, the search answers ok:null rather than an error, while a
    // thrown exception surfaces as a task join error.
    t.broker->fail(Op::search_symbols, core::CoreError::http("down"));
    t.broker->fail(Op::instrument_info, core::CoreError::http("down"));
    EXPECT_EQ(t.call("search_symbol", R"({"query":"gme"})"), "ok:null");
    t.broker->throw_on(Op::search_symbols, "search blew up");
    const std::string joined = t.call("search_symbol", R"({"query":"gme"})");
    EXPECT_TRUE(joined.starts_with("err:Task join error: ") && joined.ends_with("search blew up")) << joined;
}

// subscribe_quotes passes the symbol list unchanged, duplicates and empty list included, recorded
// as one JSON text per call. A failure is prefixed "Subscribe failed: ".
TEST(SubscribeQuotes, PassesTheListAsGivenAndPrefixesFailures) {
    Trading t;
    EXPECT_EQ(t.call("subscribe_quotes", R"({"symbols":["aapl","AAPL","aapl"]})"), "ok:null");
    EXPECT_EQ(t.call("subscribe_quotes", R"({"symbols":[]})"), "ok:null");
    EXPECT_EQ(t.args_of(Op::subscribe_quotes), (std::vector<Args>{{R"(["aapl","AAPL","aapl"])"}, {"[]"}}));
    t.broker->fail(Op::subscribe_quotes, core::CoreError::http("refused"));
    EXPECT_EQ(t.call("subscribe_quotes", R"({"symbols":["X"]})"), "err:Subscribe failed: HTTP error: refused");
}

// request_short_locate upper-cases the symbol, so straße becomes STRASSE. It passes quantity and
// destination unchecked, so 0 and -5 reach the broker; accept and decline pass the id as given.
TEST(ShortLocates, BrokerCommandsPassTheirArgumentsAndRejectionsBare) {
    Trading t;
    EXPECT_EQ(t.call("request_short_locate", R"({"symbol":"gme","quantity":0,"destination":"loc"})"), "ok:null");
    EXPECT_EQ(t.call("request_short_locate", R"({"symbol":"stra\u00dfe","quantity":-5,"destination":"X"})"), "ok:null");
    EXPECT_EQ(t.call("accept_short_locate", R"({"locateId":"unknown id"})"), "ok:null");
    EXPECT_EQ(t.call("decline_short_locate", R"({"locateId":"L-1"})"), "ok:null");
    EXPECT_EQ(t.args_of(Op::short_locate_issue), (std::vector<Args>{{"GME", "0", "loc"}, {"STRASSE", "-5", "X"}}));
    EXPECT_EQ(t.args_of(Op::short_locate_accept), std::vector<Args>{{"unknown id"}});
    EXPECT_EQ(t.args_of(Op::short_locate_decline), std::vector<Args>{{"L-1"}});

    // A fractional quantity is refused by the dispatcher; the broker is not called.
    const std::string refused = t.call("request_short_locate", R"({"symbol":"GME","quantity":100.0,"destination":"L"})");
    // The dispatcher refuses 100.0 as the quantity before the command runs, so the issue count
    // stays at the two above.
    EXPECT_TRUE(refused.starts_with("err:invalid args `quantity`")) << refused;
    EXPECT_EQ(t.broker->calls(Op::short_locate_issue).size(), 2u);

    // A failure text starting with REJECTED comes back without the "HTTP error: " prefix that the
    // accept and decline failures keep.
    t.broker->fail(Op::short_locate_issue,
                   core::CoreError::http("REJECTED: Short locate for GME rejected by broker (no shares)"));
    EXPECT_EQ(t.call("request_short_locate", R"({"symbol":"GME","quantity":10,"destination":"L"})"),
              "err:REJECTED: Short locate for GME rejected by broker (no shares)");
    for (Op op : {Op::short_locate_accept, Op::short_locate_decline})
        t.broker->fail(op, core::CoreError::http("Short locate not supported"));
    EXPECT_EQ(t.call("accept_short_locate", R"({"locateId":"L"})"), "err:HTTP error: Short locate not supported");
    EXPECT_EQ(t.call("decline_short_locate", R"({"locateId":"L"})"), "err:HTTP error: Short locate not supported");
}

// The reading commands answer from the trading state alone, emit events, and log an ENTER line and
// a result line each. The sink keeps the last 16 lines of this log target.
TEST(ShortLocates, ReadingCommandsAnswerEmitAndLog) {
    test::LogSink sink("varnel2::trading_cmds", 16);

    Trading none(false, std::nullopt);
    // With no state, both commands answer empty lists, and only the destinations command emits,
    // once.
    EXPECT_EQ(none.call("get_short_locate_destinations"), "ok:[]");
    EXPECT_EQ(none.call("get_short_locate_requests"), "ok:[]");
    const auto events = none.shell->emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "short-locate-destinations");
    EXPECT_EQ(events[0].payload_json, "[]");
    // Four lines: ENTER and result for each of the two commands.
    EXPECT_EQ(sink->last_formatted().size(), 4u);
    EXPECT_EQ(sink->last_raw(4)[1].payload, "[cmd] get_short_locate_destinations -> 0 items: []");

    auto st = session_state();
    // The quoted destination checks escaping in the answer, the event and the log line.
    st.short_locate_destinations = {"LOC1", "LOC \"2\""};
    st.short_locate_requests = {locate("a", core::ShortLocateStatus::Pending), locate("b", core::ShortLocateStatus::Quoted),
                                locate("c", core::ShortLocateStatus::Expired)};
    // A new fixture, so its shell has emitted nothing yet; no broker is needed.
    Trading t(false, st);
    EXPECT_EQ(t.call("get_short_locate_destinations"), R"(ok:["LOC1","LOC \"2\""])");
    const std::string requests = t.call("get_short_locate_requests");
    const auto raw = sink->last_raw(4);
    EXPECT_EQ(raw[0].payload, "[cmd] get_short_locate_destinations ENTER");
    // Destinations are logged in full, separated by comma and space; requests are logged only by
    // count.
    EXPECT_EQ(raw[1].payload, R"([cmd] get_short_locate_destinations -> 2 items: ["LOC1", "LOC \"2\""])");
    EXPECT_EQ(raw[2].payload, "[cmd] get_short_locate_requests ENTER");
    EXPECT_EQ(raw[3].payload, "[cmd] get_short_locate_requests -> 3 items");

    const auto got = t.shell->emitted();
    // One destinations event is followed by one short-locate-update per request, in state order,
    // each without a target.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].payload_json, R"(["LOC1","LOC \"2\""])");
    std::string joined = "ok:[";
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(got[i].event, "short-locate-update");
        EXPECT_FALSE(got[i].target.has_value());
        joined += (i > 1 ? "," : "") + got[i].payload_json;
    }
    // The answer array is exactly the emitted update payloads joined in order.
    EXPECT_EQ(requests, joined + "]");
    EXPECT_NE(got[2].payload_json.find(R"("id":"b")"), std::string::npos);
}

// A place_order held inside the fake must not stall other commands. A broker exception must be
// answered as a task join error without breaking later calls.
TEST(TradingFrame, AHeldBrokerCallBlocksNoOtherCommandAndAJoinFailureIsAnswered) {
    Trading t;
    t.broker->hold(Op::place_order);
    auto held = t.start("place_order", order("AAPL", "SELL", "MARKET", "5"));
    // Waits until one place_order call is actually held inside the fake before the other commands
    // start.
    ASSERT_TRUE(t.broker->wait_held(Op::place_order, 1));
    // Neither the broker nor the trading state is locked while the call waits.
    EXPECT_EQ(t.call("cancel_order", R"({"orderChainId":"c"})"), "ok:\"cancel_order ok\"");
    EXPECT_EQ(t.call("get_short_locate_requests"), "ok:[]");
    EXPECT_EQ(t.call("search_symbol", R"({"query":"AAPL"})").substr(0, 3), "ok:");
    // Still unanswered, so the commands above really completed while it was held.
    EXPECT_FALSE(held->answer().has_value());
    t.broker->release(Op::place_order);
    auto a = held->wait();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(outcome(*a), "ok:\"place_order ok\"");

    // Thrown inside the broker call, the exception reaches the responder as a task join error
    // ending in its message.
    t.broker->throw_on(Op::cancel_order, "broker fault");
    const std::string failed = t.call("cancel_order", R"({"orderChainId":"c"})");
    EXPECT_TRUE(failed.starts_with("err:Task join error: ") && failed.ends_with("broker fault")) << failed;
    EXPECT_EQ(t.call("place_order", order("AAPL", "BUY", "MARKET", "1")), "ok:\"place_order ok\"");

    // No broker call ran on a worker of the runtime.
    const auto calls = t.broker->calls();
    // At least four broker calls were recorded, and each must report that it ran off the runtime's
    // worker threads.
    EXPECT_GE(calls.size(), 4u);
    for (const auto& c : calls) EXPECT_FALSE(c.on_runtime_worker) << static_cast<int>(c.op);
}

TEST(DiagLog, WritesOneEscapedLineToStandardErrorOnly) {
    const std::string old_path = core::debug_log_path();
    const bool old_on = core::debug_log_enabled();
    const std::string path = (std::filesystem::temp_directory_path() / ("varnel2-diag-" + std::to_string(::getpid()))).string();
    core::set_debug_log(path, false);
    Trading t(false, std::nullopt);
    std::string captured;
    // The capture points at a local string, so it is cleared before the test returns.
    core::detail::set_stderr_capture_for_testing(&captured);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"msg":""})", "[JS] \n"},
        {R"({"msg":"two\nlines\tand a tab"})", "[JS] two\nlines\tand a tab\n"},
        {R"({"msg":"\u001b[2J\r"})", "[JS] \\u001b[2J\\u000d\n"},
    };
    for (const auto& [args, line] : cases) {
        captured.clear();
        EXPECT_EQ(t.call("diag_log", args), "ok:null");
        EXPECT_EQ(captured, line) << args;
    }
    captured.clear();
    // A non-string message is refused by the dispatcher and writes nothing.
    EXPECT_TRUE(t.call("diag_log", R"({"msg":5})").starts_with("err:invalid args `msg`"));
    EXPECT_EQ(captured, "");
    core::detail::set_stderr_capture_for_testing(nullptr);
    core::set_debug_log(old_path, old_on);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace varnel::app
