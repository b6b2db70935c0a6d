#include "core/src/model/broker_event.hpp"

namespace varnel::core {

std::string_view BrokerEvent::name() const noexcept {
    static constexpr std::string_view kNames[] = {
        "Accounts",    "AccountSwitched",         "AccountMetrics",    "Orders",         "Positions",
        "Instruments", "PriceUpdate",             "ShortLocateDestinations", "ShortLocateUpdate",
        "OrderRejection", "Depth",                "TimeAndSale",       "DefaultRoutes",  "UserSettings",
        "Heartbeat"};
    static_assert(std::size(kNames) == std::variant_size_v<Variant>);
    return kNames[v.index()];
}

}  // namespace varnel::core
