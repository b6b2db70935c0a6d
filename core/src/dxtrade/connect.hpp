#pragma once
// dxtrade_connect: broker settings in, a connected DXtrade session out. Logs in, opens the push
// stream, brings the platform session onto the account to trade on, refuses live accounts unless
// allowed, makes sure a default stock route exists, and hands back the first trading state, the
// client as the session's Broker and the one-shot reader starter.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/broker.hpp"
#include "core/src/broker_stream.hpp"
#include "core/src/config/core_config.hpp"
#include "core/src/dxtrade/auth.hpp"
#include "core/src/dxtrade/client.hpp"
#include "core/src/dxtrade/timings.hpp"
#include "core/src/model/app_state.hpp"

namespace varnel::core::dxtrade {

struct DxConnectOptions {
    TransportOptions transport;  // REST agent; its trusted_ca_pem (tests only) also serves the stream
    DxTradeTimings timings;
    CredentialLoader credentials;  // empty: the system credential store
};

struct DxTradeConnection {
    AppState state;                                // connected, "Connected"
    std::shared_ptr<const DxTradeClient> client;   // the same object as `broker`
    BrokerPtr broker;
    BrokerStreamStarter start_reader;              // one-shot; owns the push stream until called
};

// Blocking; runs on the caller's thread. Nothing is retried; on failure everything is released and
// nothing is sent to end the platform session.
CoreResult<DxTradeConnection> dxtrade_connect(const BrokerConfig& broker, const AccountConfig& account,
                                              const DxConnectOptions& options = {});

// ---- pieces of the sequence ----------------------------------------------------------------------

// The account orders will carry: the configured one when set, else the state's current account.
std::optional<std::string> order_account(const AppState& state, const AccountConfig& account);

// Refuses, unless live trading is allowed, an order account that is not known as a paper account:
// none at all ("unknown", None), one missing from the platform's account list (its id, None), or
// one whose paperMoney is not true (its id, its paperMoney).
CoreResult<void> live_account_guard(const AppState& state, const std::optional<std::string>& order_account_id);

// The routing map's "STOCK" entry for the current account.
std::optional<std::string> default_stock_route(const AppState& state);
// {"body":{"settings":{key:route}},"type":"SAVE_USER_SETTINGS"}, compact.
std::string settings_message(std::string_view key, std::string_view route);
// {"settings":{key:route}}, compact.
std::string settings_body(std::string_view key, std::string_view route);
// Some("text") or None, with the text's quotes and backslashes escaped.
std::string debug_optional(const std::optional<std::string>& v);

}  // namespace varnel::core::dxtrade
