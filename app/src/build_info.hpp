#pragma once
#include <string_view>

namespace varnel::app {

// "0.1.1406 (<revision>-dirty)": the version and the eight-digit source revision fixed when the
// program was built. The start line and get_version show this same text.
std::string_view build_text() noexcept;

}  // namespace varnel::app
