/*
 * Sets up a DXtrade client that is logged in to the in-process fake platform over HTTPS, for the
 * REST tests. trusting_transport makes the client trust the fake's own certificate authority, and
 * config_for copies the fake's address and credentials into a broker config. DxRest::connect logs
 * in with these, passes the session's token, cookie jar and HTTP agent on to a DxTradeClient, and
 * then clears the fake's recorded requests. Because of that last step, each test sees only the
 * requests that its own calls sent.
 */
#pragma once
// A logged-in DXtrade client against the fake platform over HTTPS, for the REST tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/src/dxtrade/auth.hpp"
#include "core/src/dxtrade/client.hpp"
#include "testing/src/fake_dxtrade/fake_dxtrade.hpp"

namespace dxrest {

namespace vt = varnel::testing;
namespace dx = varnel::core::dxtrade;
using varnel::core::BrokerConfig;
using varnel::core::CoreError;

// This tracking id is given to every client. The locate tests expect it back in the
// X-Atmosphere-tracking-id request header.
inline constexpr const char* kTrackingId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Trusts the fake's own certificate authority. The 10-second request timeout and 5-second connect
// timeout are the defaults the other tests start from.
inline dx::TransportOptions trusting_transport() {
    dx::TransportOptions t;
    t.trusted_ca_pem = vt::FakeDxTrade::ca_pem();
    t.request_timeout = std::chrono::seconds(10);
    t.connect_timeout = std::chrono::seconds(5);
    return t;
}

// Copies the fake's address and its configured user name and password into a broker config.
inline BrokerConfig config_for(const vt::FakeDxTrade& fake) {
    BrokerConfig c;
    c.base_url = fake.base_url();
    c.username = fake.options().username;
    c.password = fake.options().password;
    return c;
}

class DxRest : public ::testing::Test {
protected:
    // Any option of the fake can be changed by a derived fixture passing its own options.
    explicit DxRest(vt::FakeDxTradeOptions options = {}) : fake(std::move(options)) {}

    // Logs in and builds the client; the recorded requests start empty afterwards.
    std::shared_ptr<dx::DxTradeClient> connect(std::optional<std::string> account = std::string("ACC-1"),
                                               std::optional<std::string> route = std::nullopt,
                                               dx::TransportOptions transport = trusting_transport()) {
        // The login goes through the same transport as the client's later calls.
        auto s = dx::login(config_for(fake), transport);
        // A failed login is recorded as a test failure and returns nullptr, which the tests catch
        // with ASSERT_TRUE(client).
        if (!s) {
            ADD_FAILURE() << "login failed: " << s.error().display();
            return nullptr;
        }
        dx::DxTradeClient::Parts p;
        p.base_url = s->base_url;
        p.csrf_token = s->csrf_token;
        p.tracking_id = kTrackingId;
        p.order_route = std::move(route);
        p.agent = s->agent;
        // The cookie jar and HTTP agent from the login go to the client, so its requests carry the
        // session cookies.
        p.jar = std::move(s->jar);
        p.current_account = std::move(account);
        p.allow_live = true;  // the guard has its own test
        // Clearing the requests here removes the login requests, so tests count only what their
        // own calls sent.
        fake.clear_requests();
        return std::make_shared<dx::DxTradeClient>(std::move(p));
    }

    vt::FakeDxTrade fake;
};

// Returns the header names in the order they were recorded, duplicates included.
inline std::vector<std::string> header_names(const vt::RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) out.push_back(k);
    return out;
}

}  // namespace dxrest
