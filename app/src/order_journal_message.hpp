#pragma once
// One item of the order journal's channel: orders to write, or the writer's stop.
#include <string>
#include <variant>
#include <vector>

#include "core/src/model/order.hpp"

namespace varnel::app {

struct JournalOrders {
    std::string account_id;
    std::vector<core::Order> orders;
};

struct JournalShutdown {};

using JournalMessage = std::variant<JournalOrders, JournalShutdown>;

}  // namespace varnel::app
