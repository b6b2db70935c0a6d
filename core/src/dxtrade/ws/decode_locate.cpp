// Short-locate bodies and the two status vocabularies of the platform.
#include <chrono>
#include <utility>

#include "core/src/dxtrade/ws/message.hpp"
#include "core/src/dxtrade/ws/ws_log.hpp"

namespace varnel::core::dxtrade::ws {

// Comparisons are exact-case; any state not listed, the empty one included, counts as Pending like
// PRICE_INQUIRED.
ShortLocateStatus order_state_to_status(std::string_view state) noexcept {
    if (state == "PRICE_INQUIRED") return ShortLocateStatus::Pending;
    if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
    if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
    if (state == "REJECTED") return ShortLocateStatus::Failed;
    if (state == "EXPIRED") return ShortLocateStatus::Expired;
    return ShortLocateStatus::Pending;
}

ShortLocateStatus status_word_to_status(std::optional<std::string_view> word) noexcept {
    // The trading model holds the one table of generic status words.
    return short_locate_status_from_broker(word);
}

std::string locate_time_text(std::int64_t ms) {
    // Negative values that are not whole seconds give empty text: -1500 % 1000 is -500, so empty;
    // -2000 is still formatted.
    if (ms % 1000 < 0) return {};  // a time before the epoch with a fraction of a second
    return format_epoch_millis(ms);
}

namespace {

// The wall clock in epoch milliseconds, in the same format as the platform's times.
std::string now_text() {
    const auto now = std::chrono::system_clock::now();
    return format_epoch_millis(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

}  // namespace

ShortLocateRequest short_locate_from_order_wire(ShortLocateOrderWire&& w) {
    ShortLocateRequest r;
    r.id = std::to_string(w.orderId);
    r.symbol = std::move(w.symbol);
    r.destination = std::move(w.provider);
    r.requestedQuantity = w.requestedQuantity;
    r.status = order_state_to_status(w.state);
    // A quote only for a positive offer quantity; an expiresIn of zero or less leaves the expiry
    // text empty, otherwise it is formatted as an epoch millisecond time.
    if (w.offerQuantity > 0) {
        r.quote = ShortLocateQuote{w.offerQuantity, w.offerPrice, w.totalPrice,
                                   w.expiresIn > 0 ? locate_time_text(w.expiresIn) : std::string()};
    }
    // A createdTime of zero or less falls back to the decode time, so decoding the same order
    // twice can give two createdAt values.
    r.createdAt = w.createdTime > 0 ? locate_time_text(w.createdTime) : now_text();
    return r;
}

std::optional<ShortLocateRequest> short_locate_from_update_body(ShortLocateUpdateBody&& b) {
    ShortLocateRequest r;
    // id is preferred over requestId; with neither the body cannot name a request, and the caller
    // reports the message as unhandled.
    if (b.id) r.id = std::move(*b.id);
    else if (b.requestId) r.id = std::move(*b.requestId);
    else return std::nullopt;
    r.symbol = b.symbol ? std::move(*b.symbol) : std::string();
    r.destination = b.destination ? std::move(*b.destination) : std::string();
    // requestedQuantity first, then quantity, else 0.
    r.requestedQuantity = b.requestedQuantity ? *b.requestedQuantity : b.quantity ? *b.quantity : 0;
    r.status = status_word_to_status(b.status ? std::optional<std::string_view>(*b.status) : std::nullopt);
    // Any one of the three fields makes a quote. Missing values are derived: availableQuantity
    // defaults to the requested one, ratePerShare to rate, and totalCost to the product, so 100
    // available at 0.05 a share costs 5.0.
    if (b.availableQuantity || b.rate || b.ratePerShare) {
        ShortLocateQuote q;
        q.availableQuantity = b.availableQuantity ? *b.availableQuantity : r.requestedQuantity;
        q.ratePerShare = b.ratePerShare ? *b.ratePerShare : b.rate ? *b.rate : 0.0;
        q.totalCost = b.totalCost ? *b.totalCost : static_cast<double>(q.availableQuantity) * q.ratePerShare;
        // A ready expiresAt text wins over an expirationTime, which is formatted; with neither the
        // expiry keeps its default.
        if (b.expiresAt) q.expiresAt = std::move(*b.expiresAt);
        else if (b.expirationTime) q.expiresAt = locate_time_text(*b.expirationTime);
        r.quote = std::move(q);
    }
    // Unlike the order list, a present createdTime of 0 is formatted as the epoch itself; only a
    // missing one takes the decode time.
    r.createdAt = b.createdTime ? locate_time_text(*b.createdTime) : now_text();
    return r;
}

namespace detail {

DxWsMessage decode_locate_destinations(WsEnvelope& env) {
    auto r = ShortLocateDestinationsBody::read(env.body, ReadMode::Value);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: {}", r.error().message);
        // A body that does not parse becomes an unhandled message instead of an error, so one bad
        // body leaves the stream running.
        return unhandled(env);
    }
    return DxWsMessage::ShortLocateDestinations{std::move(r.value().destinationCodes)};
}

DxWsMessage decode_locate_orders(WsEnvelope& env) {
    VARNEL_WS_DEBUG("[ws] SHORT_LOCATE_ORDER raw body: {}", env.body.dump());
    auto r = read_list_body<ShortLocateOrderWire>(env.body);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse SHORT_LOCATE_ORDER body: {}", r.error().message);
        return unhandled(env);
    }
    std::vector<ShortLocateRequest> out;
    out.reserve(r.value().size());
    // The platform's order of the list is kept.
    for (ShortLocateOrderWire& w : r.value()) out.push_back(short_locate_from_order_wire(std::move(w)));
    return DxWsMessage::ShortLocateOrders{std::move(out)};
}

DxWsMessage decode_locate_update(WsEnvelope& env) {
    VARNEL_WS_DEBUG("[ws] {} raw body: {}", env.type, env.body.dump());
    auto r = ShortLocateUpdateBody::read(env.body, ReadMode::Value);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse {} body: {}", env.type, r.error().message);
        return unhandled(env);
    }
    auto req = short_locate_from_update_body(std::move(r).value());
    if (!req) {
        VARNEL_WS_DEBUG("[ws] Failed to convert {} body to ShortLocateRequest", env.type);
        // The body parsed but named no id or requestId.
        return unhandled(env);
    }
    return DxWsMessage::ShortLocateUpdate{std::move(*req)};
}

}  // namespace detail
}  // namespace varnel::core::dxtrade::ws
