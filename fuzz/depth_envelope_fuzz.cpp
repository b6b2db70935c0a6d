// Fuzz target: any payload the depth service may send goes through the envelope decoder, and any
// text through the service-text classification, the reply rule and the log-line form, without a
// crash, a leak, undefined behaviour, a runaway reservation or a heap that grows past eight times the
// payload. Seeds: fuzz/corpus/depth_envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "depthwatch/src/control.hpp"
#include "depthwatch/src/log.hpp"
#include "depthwatch/src/message.hpp"
#include "fuzz/heap_bound.hpp"

namespace dw = varnel::depthwatch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    std::optional<varnel::Result<dw::L2Envelope, dw::L2DecodeError>> first;
    varnel::fuzz::within_heap_bound(size, 4096, [&] { first.emplace(dw::decode_l2_envelope(payload)); });
    // Pure: the same bytes decode the same way.
    auto second = dw::decode_l2_envelope(payload);
    if (first->ok() != second.ok()) std::abort();
    if (first->ok() && !(first->value() == second.value())) std::abort();
    if (!first->ok() && (first->error().message.empty() || first->error().message != second.error().message)) std::abort();
    if (first->ok()) {
        // Rows are kept up to the book's limit.
        if (const auto* s = std::get_if<dw::L2Message::Snapshot>(&first->value().body.value))
            if (s->bids.size() > dw::kMaxRowsPerSide || s->asks.size() > dw::kMaxRowsPerSide) std::abort();
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)dw::classify_service_text(text);
    (void)dw::auth_reply_accepted(text);
    const std::string line = dw::log_text(text, "key");
    if (line.size() > dw::kLogTextMax * 4 + 64) std::abort();
    return 0;
}
