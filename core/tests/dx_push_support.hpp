#pragma once
// Shared by the push-stream tests: capturing the debug log and naming typed messages.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/debug_log.hpp"
#include "core/src/dxtrade/ws/message.hpp"

namespace dxpush_test {

// Turns the debug log on (standard error only) and captures standard error until lines() is called.
// Lines come back without their time stamps.
class LogCapture {
public:
    explicit LogCapture(bool debug_on = true) {
        varnel::core::set_debug_log("", debug_on);
        testing::internal::CaptureStderr();
    }
    ~LogCapture() {
        if (capturing_) testing::internal::GetCapturedStderr();
        varnel::core::set_debug_log("", false);
    }
    std::vector<std::string> lines() {
        capturing_ = false;
        std::istringstream in(testing::internal::GetCapturedStderr());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            // "[2024-01-02 03:04:05.678] " is 26 characters.
            if (line.size() >= 26 && line[0] == '[' && line[5] == '-' && line[24] == ']') line.erase(0, 26);
            out.push_back(line);
        }
        return out;
    }

private:
    bool capturing_ = true;
};

inline std::string kind_of(const varnel::core::dxtrade::ws::DxWsMessage& m) {
    static constexpr const char* names[] = {
        "Accounts",       "AccountSwitched",   "AccountMetrics", "Orders",        "Positions", "Instruments",
        "Quote",          "Trade",             "Summary",        "ShortLocateDestinations", "ShortLocateUpdate",
        "ShortLocateOrders", "DefaultRoutes",  "UserSettings",   "Ladder",        "TimeAndSale", "OrderRejections",
        "Unhandled"};
    std::string name = names[m.v.index()];
    if (auto* u = m.get_if<varnel::core::dxtrade::ws::DxWsMessage::Unhandled>()) name += ":" + u->type;
    return name;
}

}  // namespace dxpush_test
