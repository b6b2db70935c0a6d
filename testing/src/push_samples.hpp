#pragma once
// Realistic DXtrade push bodies for benchmarks, so every benchmark measures the same shapes.
#include <string>
#include <string_view>

namespace varnel::testing {

// The JSON body of an ORDERS message: `count` working single-leg limit orders of `account`.
std::string orders_list_body(int count, std::string_view account);

}  // namespace varnel::testing
