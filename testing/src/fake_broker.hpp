#pragma once
// A Broker for tests of the trading commands: every operation answers a value or a CoreError the test
// scripted for it (or a plain default), records its arguments and the thread it ran on, can be held
// in a latch until the test releases it, and can be made to throw (the blocking task then fails to
// join). Safe to call from many threads at once, as a real broker is.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/src/broker.hpp"
#include "core/src/model/order.hpp"
#include "core/src/model/records.hpp"
#include "testing/src/eventually.hpp"

namespace varnel::testing {

class FakeBroker final : public core::Broker {
public:
    enum class Op {
        place_order, cancel_order, close_position, search_symbols, instrument_info, switch_account,
        subscribe_quotes, subscribe_depth, subscribe_time_and_sales, get_positions, get_orders,
        request_order_history, short_locate_issue, short_locate_accept, short_locate_decline, disconnect,
    };

    struct Call {
        Op op;
        // The arguments in order as text: texts as given, numbers in JSON form, an absent optional
        // as "null", a list of texts as a JSON array.
        std::vector<std::string> args;
        std::thread::id thread;
        bool on_runtime_worker = false;  // ran on a worker thread of an asynchronous runtime
    };

    explicit FakeBroker(std::string name = "dxtrade") : name_(std::move(name)) {}

    // ---- scripting (each applies to every later call of the operation) ----
    // The answer of place_order, cancel_order or close_position (default "<op> ok").
    void answer_text(Op op, std::string text);
    void answer_suggestions(std::vector<core::SymbolSuggest> hits);
    void answer_instrument(core::Instrument instrument);  // default: an HTTP error "no instrument"
    void answer_positions(std::vector<core::Position> positions);
    void answer_orders(std::vector<core::Order> orders);
    // Makes the operation fail with this error (overrides any value).
    void fail(Op op, core::CoreError error);
    // Makes the operation throw, so its blocking task fails.
    void throw_on(Op op, std::string what);
    void clear_script();

    // ---- the latch ----
    // Calls of `op` wait inside the broker until release(op).
    void hold(Op op);
    void release(Op op);
    // Waits until `n` calls of `op` are waiting in the latch; false when the time ran out.
    bool wait_held(Op op, std::size_t n, std::chrono::milliseconds timeout = kWaitLimit);

    // ---- the call log ----
    std::vector<Call> calls() const;
    std::vector<Call> calls(Op op) const;
    void clear_calls();
    // Benchmarks turn the log off so that its growth does not count.
    void keep_call_log(bool on);

    // ---- Broker ----
    core::CoreResult<std::string> place_order(std::string_view symbol, std::string_view side,
                                              std::string_view order_type, double quantity,
                                              std::optional<double> price, std::optional<double> stop_price,
                                              std::string_view time_in_force,
                                              std::optional<std::string_view> position_effect,
                                              std::optional<std::string_view> instrument_id) const override;
    core::CoreResult<std::string> cancel_order(std::string_view account_id,
                                               std::string_view order_chain_id) const override;
    core::CoreResult<std::string> close_position(std::string_view position_code,
                                                 std::string_view symbol) const override;
    core::CoreResult<std::vector<core::SymbolSuggest>> search_symbols(std::string_view query) const override;
    core::CoreResult<core::Instrument> instrument_info(std::string_view symbol) const override;
    core::CoreResult<void> switch_account(std::string_view account_id) const override;
    core::CoreResult<void> subscribe_quotes(TextList symbols) const override;
    core::CoreResult<void> subscribe_depth(TextList add, TextList remove) const override;
    core::CoreResult<void> subscribe_time_and_sales(TextList add, TextList remove) const override;
    core::CoreResult<std::vector<core::Position>> get_positions() const override;
    core::CoreResult<std::vector<core::Order>> get_orders() const override;
    std::string_view name() const noexcept override { return name_; }
    core::CoreResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override;
    core::CoreResult<void> short_locate_issue(std::string_view symbol, std::int64_t quantity,
                                              std::string_view destination) const override;
    core::CoreResult<void> short_locate_accept(std::string_view locate_id) const override;
    core::CoreResult<void> short_locate_decline(std::string_view locate_id) const override;
    void disconnect() const noexcept override;

private:
    // Logs the call, waits in the latch when held, throws when told to; then the scripted error.
    std::optional<core::CoreError> enter(Op op, std::vector<std::string> args) const;

    std::string name_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<Op, std::string> texts_;
    std::vector<core::SymbolSuggest> suggestions_;
    std::optional<core::Instrument> instrument_;
    std::vector<core::Position> positions_;
    std::vector<core::Order> orders_;
    std::map<Op, core::CoreError> errors_;
    std::map<Op, std::string> throws_;
    std::set<Op> held_;
    mutable std::map<Op, std::size_t> waiting_;
    mutable std::vector<Call> calls_;
    bool keep_log_ = true;
};

}  // namespace varnel::testing
