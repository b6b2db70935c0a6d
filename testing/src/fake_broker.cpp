/*
 * Stands in for the broker in tests. Each call is recorded with its arguments as text, its thread,
 * and whether it ran on the runtime's worker thread, then answered from a script the test sets
 * beforehand. Every broker method first passes through enter, which logs the call, blocks it while
 * the test holds that operation, then throws or returns an error when scripted to; only after that
 * does the method read its scripted answer under mu_ again. hold, wait_held and release let a test
 * freeze calls mid-flight, observe them and let them go. All state sits behind one mutex, so
 * scripting and queries may run on threads other than the calls.
 */
#include "testing/src/fake_broker.hpp"

#include <stdexcept>

#include "core/src/json/writer.hpp"
#include "runtime/src/runtime.hpp"

namespace varnel::testing {

using core::CoreError;
using core::CoreResult;

namespace {

std::string text(std::string_view s) { return std::string(s); }
// Arguments become strings for the call log: numbers go through the JSON formatter, an absent
// optional becomes null, and text lists become a JSON array of strings.
std::string number(double v) { return core::json::format_f64(v); }
std::string opt(std::optional<double> v) { return v ? number(*v) : "null"; }
std::string opt(std::optional<std::string_view> v) { return v ? std::string(*v) : "null"; }
std::string list(core::Broker::TextList items) {
    std::string out;
    core::json::JsonWriter w(out);
    w.begin_array();
    for (auto s : items) w.string(s);
    w.end_array();
    return out;
}

// Names only the operations whose default answer is text; any other operation gives operation.
const char* op_name(FakeBroker::Op op) {
    using O = FakeBroker::Op;
    switch (op) {
        case O::place_order: return "place_order";
        case O::cancel_order: return "cancel_order";
        case O::close_position: return "close_position";
        default: return "operation";
    }
}

}  // namespace

void FakeBroker::answer_text(Op op, std::string t) {
    std::lock_guard lk(mu_);
    // A later answer for the same operation replaces the earlier one.
    texts_[op] = std::move(t);
}
void FakeBroker::answer_suggestions(std::vector<core::SymbolSuggest> hits) {
    std::lock_guard lk(mu_);
    suggestions_ = std::move(hits);
}
void FakeBroker::answer_instrument(core::Instrument instrument) {
    std::lock_guard lk(mu_);
    instrument_ = std::move(instrument);
}
void FakeBroker::answer_positions(std::vector<core::Position> positions) {
    std::lock_guard lk(mu_);
    positions_ = std::move(positions);
}
void FakeBroker::answer_orders(std::vector<core::Order> orders) {
    std::lock_guard lk(mu_);
    orders_ = std::move(orders);
}
void FakeBroker::fail(Op op, CoreError error) {
    std::lock_guard lk(mu_);
    // The operation returns this error until clear_script. A throw scripted with throw_on for the
    // same operation wins, because enter checks throws first.
    errors_[op] = std::move(error);
}
void FakeBroker::throw_on(Op op, std::string what) {
    std::lock_guard lk(mu_);
    throws_[op] = std::move(what);
}
// Resets answers, errors and throws, but leaves held operations and the call log alone.
void FakeBroker::clear_script() {
    std::lock_guard lk(mu_);
    texts_.clear();
    suggestions_.clear();
    instrument_.reset();
    positions_.clear();
    orders_.clear();
    errors_.clear();
    throws_.clear();
}

void FakeBroker::hold(Op op) {
    std::lock_guard lk(mu_);
    // Calls to op that arrive after this block inside enter until release.
    held_.insert(op);
}
void FakeBroker::release(Op op) {
    {
        std::lock_guard lk(mu_);
        held_.erase(op);
    }
    // Notifying after the lock is dropped wakes every held caller, and each one rechecks held_
    // under the mutex.
    cv_.notify_all();
}
bool FakeBroker::wait_held(Op op, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Returns true once at least n calls of op are parked in enter, or false if the timeout passes
    // first. It counts only callers currently blocked, not ones already released.
    return cv_.wait_for(lk, timeout, [&] { return waiting_[op] >= n; });
}

std::vector<FakeBroker::Call> FakeBroker::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}
std::vector<FakeBroker::Call> FakeBroker::calls(Op op) const {
    std::lock_guard lk(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.op == op) out.push_back(c);
    return out;
}
void FakeBroker::clear_calls() {
    std::lock_guard lk(mu_);
    calls_.clear();
}
void FakeBroker::keep_call_log(bool on) {
    std::lock_guard lk(mu_);
    keep_log_ = on;
}

std::optional<CoreError> FakeBroker::enter(Op op, std::vector<std::string> args) const {
    std::unique_lock lk(mu_);
    // The call is logged before any hold, so a held call already shows in calls().
    if (keep_log_)
        calls_.push_back({op, std::move(args), std::this_thread::get_id(), runtime::Runtime::on_worker_thread()});
    if (held_.contains(op)) {
        // Counting the caller in and announcing the wait is what lets wait_held see it.
        ++waiting_[op];
        cv_.notify_all();
        cv_.wait(lk, [&] { return !held_.contains(op); });
        --waiting_[op];
    }
    if (auto it = throws_.find(op); it != throws_.end()) throw std::runtime_error(it->second);
    if (auto it = errors_.find(op); it != errors_.end()) return it->second;
    return std::nullopt;
}

CoreResult<std::string> FakeBroker::place_order(std::string_view symbol, std::string_view side,
                                                std::string_view order_type, double quantity,
                                                std::optional<double> price, std::optional<double> stop_price,
                                                std::string_view time_in_force,
                                                std::optional<std::string_view> position_effect,
                                                std::optional<std::string_view> instrument_id) const {
    // An empty optional from enter means the method goes on to its scripted answer. mu_ is taken
    // again here, so an answer changed while the call was held is the one returned.
    if (auto e = enter(Op::place_order, {text(symbol), text(side), text(order_type), number(quantity), opt(price),
                                         opt(stop_price), text(time_in_force), opt(position_effect),
                                         opt(instrument_id)}))
        return Err{std::move(*e)};
    std::lock_guard lk(mu_);
    auto it = texts_.find(Op::place_order);
    // Without a scripted text, the reply is the operation's name followed by ok, for example
    // place_order ok.
    return it != texts_.end() ? it->second : std::string(op_name(Op::place_order)) + " ok";
}

CoreResult<std::string> FakeBroker::cancel_order(std::string_view account_id, std::string_view order_chain_id) const {
    if (auto e = enter(Op::cancel_order, {text(account_id), text(order_chain_id)})) return Err{std::move(*e)};
    std::lock_guard lk(mu_);
    auto it = texts_.find(Op::cancel_order);
    return it != texts_.end() ? it->second : std::string(op_name(Op::cancel_order)) + " ok";
}

CoreResult<std::string> FakeBroker::close_position(std::string_view position_code, std::string_view symbol) const {
    if (auto e = enter(Op::close_position, {text(position_code), text(symbol)})) return Err{std::move(*e)};
    std::lock_guard lk(mu_);
    auto it = texts_.find(Op::close_position);
    return it != texts_.end() ? it->second : std::string(op_name(Op::close_position)) + " ok";
}

CoreResult<std::vector<core::SymbolSuggest>> FakeBroker::search_symbols(std::string_view query) const {
    if (auto e = enter(Op::search_symbols, {text(query)})) return Err{std::move(*e)};
    std::lock_guard lk(mu_);
    return suggestions_;
}

CoreResult<core::Instrument> FakeBroker::instrument_info(std::string_view symbol) const {
    if (auto e = enter(Op::instrument_info, {text(symbol)})) return Err{std::move(*e)};
    std::lock_guard lk(mu_);
    // With no instrument scripted, the call fails with an HTTP-kind error rather than returning an
    // empty instrument.
    if (!instrument_) return Err{CoreError::http("no instrument")};
    return *instrument_;
}

CoreResult<void> FakeBroker::switch_account(std::string_view account_id) const {
    if (auto e = enter(Op::switch_account, {text(account_id)})) return Err{std::move(*e)};
    return {};
}
CoreResult<void> FakeBroker::subscribe_quotes(TextList symbols) const {
    if (auto e = enter(Op::subscribe_quotes, {list(symbols)})) return Err{std::move(*e)};
    return {};
}
CoreResult<void> FakeBroker::subscribe_depth(TextList add, TextList remove) const {
    if (auto e = enter(Op::subscribe_depth, {list(add), list(remove)})) return Err{std::move(*e)};
    return {};
}
CoreResult<void> FakeBroker::subscribe_time_and_sales(TextList add, TextList remove) const {
    if (auto e = enter(Op::subscribe_time_and_sales, {list(add), list(remove)})) return Err{std::move(*e)};
    return {};
}
CoreResult<std::vector<core::Position>> FakeBroker::get_positions() const {
    if (auto e = enter(Op::get_positions, {})) return Err{std::move(*e)};
    std::lock_guard lk(mu_);
    return positions_;
}
CoreResult<std::vector<core::Order>> FakeBroker::get_orders() const {
    if (auto e = enter(Op::get_orders, {})) return Err{std::move(*e)};
    std::lock_guard lk(mu_);
    return orders_;
}
CoreResult<void> FakeBroker::request_order_history(std::int64_t from_ms, std::int64_t to_ms) const {
    if (auto e = enter(Op::request_order_history, {std::to_string(from_ms), std::to_string(to_ms)}))
        return Err{std::move(*e)};
    return {};
}
CoreResult<void> FakeBroker::short_locate_issue(std::string_view symbol, std::int64_t quantity,
                                                std::string_view destination) const {
    if (auto e = enter(Op::short_locate_issue, {text(symbol), std::to_string(quantity), text(destination)}))
        return Err{std::move(*e)};
    return {};
}
CoreResult<void> FakeBroker::short_locate_accept(std::string_view locate_id) const {
    if (auto e = enter(Op::short_locate_accept, {text(locate_id)})) return Err{std::move(*e)};
    return {};
}
CoreResult<void> FakeBroker::short_locate_decline(std::string_view locate_id) const {
    if (auto e = enter(Op::short_locate_decline, {text(locate_id)})) return Err{std::move(*e)};
    return {};
}
void FakeBroker::disconnect() const noexcept {
    std::lock_guard lk(mu_);
    // Bypasses enter, so this call is logged even with the log switched off, and it is never held,
    // failed or thrown; that matches its noexcept.
    calls_.push_back({Op::disconnect, {}, std::this_thread::get_id(), runtime::Runtime::on_worker_thread()});
}

}  // namespace varnel::testing
