#pragma once
// The fake DXtrade platform with its push connector, and push-stream timings shrunk to milliseconds,
// for the push-stream and connect tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/src/dxtrade/auth.hpp"
#include "core/src/dxtrade/connect.hpp"
#include "core/src/dxtrade/stream.hpp"
#include "testing/src/fake_dxtrade/fake_connector.hpp"
#include "testing/src/fake_dxtrade/fake_dxtrade.hpp"

namespace dxstream {

namespace vt = varnel::testing;
namespace dx = varnel::core::dxtrade;
using namespace std::chrono_literals;
using varnel::core::AccountConfig;
using varnel::core::AppState;
using varnel::core::BrokerConfig;
using varnel::core::BrokerEvent;
using varnel::core::CoreError;
using varnel::runtime::RecvError;
using vt::ConnectorScript;
using vt::ConnectorStep;

// Every wait short; the phases still keep their order and their relative lengths.
inline dx::DxTradeTimings fast_timings() {
    dx::DxTradeTimings t;
    t.open_read_timeout = 150ms;
    t.first_phase_limit = 1500ms;
    // The whole opening sequence is read in this phase: long enough for a slow, busy machine, since
    // tests check the first state it builds.
    t.second_phase_length = 1000ms;
    t.connect_timeout = 2000ms;
    t.handshake_timeout = 2000ms;
    t.switch_pause = 20ms;
    t.drain_length = 150ms;
    t.drain_read_timeout = 30ms;
    t.after_drain_read_timeout = 150ms;
    t.settings_pause = 10ms;
    t.reader_read_timeout = 100ms;
    t.write_timeout = 1000ms;
    t.close_timeout = 300ms;
    return t;
}

inline dx::StreamSetup fast_setup() { return dx::StreamSetup{fast_timings(), vt::FakeDxTrade::ca_pem()}; }

inline dx::TransportOptions trusting_transport() {
    dx::TransportOptions t;
    t.trusted_ca_pem = vt::FakeDxTrade::ca_pem();
    t.request_timeout = 10s;
    t.connect_timeout = 5s;
    return t;
}

inline BrokerConfig config_for(const vt::FakeDxTrade& fake) {
    BrokerConfig c;
    c.base_url = fake.base_url();
    c.username = fake.options().username;
    c.password = fake.options().password;
    return c;
}

inline dx::DxConnectOptions fast_connect() {
    dx::DxConnectOptions o;
    o.transport = trusting_transport();
    o.timings = fast_timings();
    return o;
}

inline vt::FakeDxTradeOptions open_fake_options() {
    vt::FakeDxTradeOptions o;
    o.enforce_session = false;  // stream-only tests connect without a login
    return o;
}

// Builds one push envelope framed as the connector frames it.
inline std::string framed(std::string_view type, std::string_view body, std::string_view account = {}) {
    return vt::atmosphere_frame(vt::push_envelope(type, body, account));
}

inline std::string accounts_body(std::string_view current = "ACC-1") {
    return std::string(R"({"currentAccount":{"id":")") + std::string(current) +
           R"(","paperMoney":true},"availableAccounts":[{"id":"ACC-1","paperMoney":true},{"id":"ACC-2","paperMoney":true}]})";
}

inline std::string quote_body(std::string_view symbol, double bid) {
    return "[{\"symbol\":\"" + std::string(symbol) + "\",\"bid\":" + std::to_string(bid) + ",\"ask\":" +
           std::to_string(bid + 0.01) + "}]";
}

// Receives until the channel ends or `limit` passes; the end, if seen, is reported in `ended`.
inline std::vector<BrokerEvent> drain(varnel::core::BrokerEventReceiver& rx, std::chrono::milliseconds limit,
                                      bool* ended = nullptr, bool skip_heartbeats = true) {
    std::vector<BrokerEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (ended) *ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = rx.recv_blocking_for(20ms);
        if (r) {
            if (!(skip_heartbeats && r->is<BrokerEvent::Heartbeat>())) out.push_back(std::move(r).value());
            continue;
        }
        if (r.error() == RecvError::Closed) {
            if (ended) *ended = true;
            break;
        }
    }
    return out;
}

// Waits for the next event that is not a Heartbeat.
inline std::optional<BrokerEvent> next_event(varnel::core::BrokerEventReceiver& rx,
                                             std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = rx.recv_blocking_for(20ms);
        if (r) {
            if (r->is<BrokerEvent::Heartbeat>()) continue;
            return std::move(r).value();
        }
        if (r.error() == RecvError::Closed) return std::nullopt;
    }
    return std::nullopt;
}

inline std::vector<std::string> event_names(const std::vector<BrokerEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.name());
    return out;
}

}  // namespace dxstream
