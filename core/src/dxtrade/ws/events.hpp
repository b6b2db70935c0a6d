#pragma once
// Typed push messages to broker events: the seam between the DXtrade decoding and the
// broker-neutral trading state.
#include <vector>

#include "core/src/dxtrade/ws/message.hpp"
#include "core/src/model/broker_event.hpp"

namespace varnel::core::dxtrade::ws {

// The events one message stands for, in order; possibly none (an Unhandled message is logged
// once, in the debug log, and gives none). Never produces Heartbeat. Never fails.
std::vector<BrokerEvent> ws_message_events(DxWsMessage message);
// The same, appended to `out` (the reader thread reuses one list).
void append_ws_message_events(DxWsMessage&& message, std::vector<BrokerEvent>& out);

Account account_from_dxtrade(DxTradeAccount account);
// One Depth event per book whose model is exactly "ORDER"; other books are dropped silently.
void ladder_events(std::vector<LadderBookWire>&& books, std::vector<BrokerEvent>& out);
// One TimeAndSale event per print, groups and prints in order.
void time_and_sale_events(std::vector<TimeAndSaleSymbolWire>&& groups, std::vector<BrokerEvent>& out);

}  // namespace varnel::core::dxtrade::ws
