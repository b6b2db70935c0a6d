/*
 * Out-of-line parts of the trading-command frame: copying the connected broker out of the shared
 * state, and turning broker outcomes into JSON answers or error texts.
 */
#include "app/src/trading_frame.hpp"

#include "core/src/json/writer.hpp"

namespace varnel::app {

boost::asio::awaitable<Result<core::BrokerPtr, std::string>> clone_broker(SharedState& state) {
    auto guard = co_await state.broker.lock();
    // An empty slot means no session, and the lock is held only until the pointer is copied out.
    if (!*guard) co_return Err{std::string(kNotConnected)};
    co_return **guard;
}

std::string json_text(std::string_view text) {
    std::string out;
    core::json::append_quoted(out, text);
    return out;
}

CommandResult answer_broker_text(core::CoreResult<std::string> reply) {
    if (!reply) return Err{reply.error().display()};
    return json_text(reply.value());
}

CommandResult answer_broker_void(core::CoreResult<void> reply, std::string_view prefix) {
    if (!reply) return Err{fmt::format(fmt::runtime(prefix), reply.error().display())};
    return answer_null();
}

}  // namespace varnel::app
