// The short-locate commands. The three broker commands hand the user's decisions to the broker and
// answer null; what follows arrives through the push stream. The two reading commands answer what
// the trading state holds and announce it as the same events the pump sends, so a window that opens
// late, or a session that reconnects, catches up.
#include <spdlog/spdlog.h>

#include "app/src/console_log.hpp"
#include "app/src/events.hpp"
#include "app/src/trading_cmds.hpp"
#include "app/src/trading_frame.hpp"
#include "core/src/json/error.hpp"
#include "core/src/json/writer.hpp"
#include "core/src/trading/symbol_text.hpp"

namespace varnel::app {

namespace {

// A broker's rejection ("REJECTED: ...") is shown as the broker wrote it; other failures by their
// display text.
CommandResult answer_locate(Result<core::CoreResult<void>, std::string> reply) {
    if (!reply) return Err{std::move(reply).error()};
    const auto& r = reply.value();
    if (r) return answer_null();
    if (r.error().message().starts_with("REJECTED:")) return Err{r.error().message()};
    return Err{r.error().display()};
}

}  // namespace

CommandTask request_short_locate(StatePtr state, std::string symbol, std::int64_t quantity, std::string destination) {
    auto call = [symbol = core::upper_case(symbol), quantity, destination = std::move(destination)](
                    const core::Broker& b) { return b.short_locate_issue(symbol, quantity, destination); };
    co_return answer_locate(co_await call_broker(*state, std::move(call)));
}

CommandTask accept_short_locate(StatePtr state, std::string locate_id) {
    auto call = [id = std::move(locate_id)](const core::Broker& b) { return b.short_locate_accept(id); };
    co_return answer_locate(co_await call_broker(*state, std::move(call)));
}

CommandTask decline_short_locate(StatePtr state, std::string locate_id) {
    auto call = [id = std::move(locate_id)](const core::Broker& b) { return b.short_locate_decline(id); };
    co_return answer_locate(co_await call_broker(*state, std::move(call)));
}

CommandTask get_short_locate_destinations(AppPtr app, StatePtr state) {
    const auto log = log_target(kTradingTarget);
    log->info("[cmd] get_short_locate_destinations ENTER");
    std::vector<std::string> codes;
    {
        // Held until the event is handed over, so the answer and the event never show half an update.
        auto st = co_await state->trading_state.lock();
        if (*st) codes = (*st)->short_locate_destinations;
        std::string shown = "[";
        for (std::size_t i = 0; i < codes.size(); ++i) {
            if (i) shown += ", ";
            core::json::append_debug_quoted(shown, codes[i]);
        }
        shown += "]";
        log->info("[cmd] get_short_locate_destinations -> {} items: {}", codes.size(), shown);
        (void)emit_short_locate_destinations(*app, "short-locate-destinations", codes);
    }
    std::string out;
    core::json::JsonWriter w(out);
    w.write(codes);
    co_return out;
}

CommandTask get_short_locate_requests(AppPtr app, StatePtr state) {
    const auto log = log_target(kTradingTarget);
    log->info("[cmd] get_short_locate_requests ENTER");
    std::string out;
    {
        auto st = co_await state->trading_state.lock();
        static const std::vector<core::ShortLocateRequest> kNone;
        const auto& requests = *st ? (*st)->short_locate_requests : kNone;
        log->info("[cmd] get_short_locate_requests -> {} items", requests.size());
        for (const auto& r : requests) (void)emit_short_locate_update(*app, "short-locate-update", r);
        core::json::JsonWriter w(out);
        core::write_rows(w, requests);
    }
    co_return out;
}

}  // namespace varnel::app
