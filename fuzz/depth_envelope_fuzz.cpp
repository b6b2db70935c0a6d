// libFuzzer target: any payload the depth service may send goes through the envelope decoder, and any
// text through the service-text classification, the reply rule and the log-line form, without a
// crash, a leak, undefined behaviour or a runaway reservation. Built and run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "depthwatch/src/control.hpp"
#include "depthwatch/src/log.hpp"
#include "depthwatch/src/message.hpp"

namespace dw = varnel::depthwatch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto first = dw::decode_l2_envelope(std::span<const std::uint8_t>(data, size));
    // Pure: the same bytes decode the same way.
    auto second = dw::decode_l2_envelope(std::span<const std::uint8_t>(data, size));
    if (first.ok() != second.ok()) std::abort();
    if (first.ok() && !(first.value() == second.value())) std::abort();
    if (!first.ok() && (first.error().message.empty() || first.error().message != second.error().message)) std::abort();

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)dw::classify_service_text(text);
    (void)dw::auth_reply_accepted(text);
    const std::string line = dw::log_text(text, "key");
    if (line.size() > dw::kLogTextMax * 4 + 64) std::abort();
    return 0;
}
