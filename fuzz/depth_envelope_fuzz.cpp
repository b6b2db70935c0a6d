// Fuzz target: any payload the depth service may send goes through the envelope decoder, and any
// text through the service-text classification, the reply rule and the log-line form, without a
// crash, a leak, undefined behaviour, a runaway reservation or a heap that grows past eight times the
// payload; every error and log-line form is one bounded line that never shows the key.
// Seeds: fuzz/corpus/depth_envelope.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "depthwatch/src/control.hpp"
#include "depthwatch/src/log.hpp"
#include "depthwatch/src/message.hpp"
#include "fuzz/heap_bound.hpp"
#include "testing/src/log_line.hpp"

namespace dw = varnel::depthwatch;

namespace {

// Equal decodings, a NaN equal to a NaN: the decoder passes any float through (a LULD band may be
// NaN), and the records' own == follows IEEE. Each kind's numbers are compared here and then cleared
// in both copies, so that the records' own == judges every other field.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_numbers(double& a, double& b) {
    const bool eq = same(a, b);
    a = b = 0.0;
    return eq;
}

bool same_rows(const dw::SnapshotRows& a, const dw::SnapshotRows& b) {
    if (a.size() != b.size() || a.skipped() != b.skipped()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const dw::SnapshotRowView x = a[i], y = b[i];
        if (x.position != y.position || x.side != y.side || !same(x.price, y.price) || x.size != y.size ||
            x.exchange != y.exchange)
            return false;
    }
    return true;
}

template <class M>
bool same(M a, M b) {
    if constexpr (std::is_same_v<M, dw::L2Depth> || std::is_same_v<M, dw::L2Trade>) {
        if (!same_numbers(a.price, b.price)) return false;
    } else if constexpr (std::is_same_v<M, dw::L2RtVolume>) {
        if (!same_numbers(a.total_volume, b.total_volume) || !same_numbers(a.vwap, b.vwap)) return false;
    } else if constexpr (std::is_same_v<M, dw::L2Luld>) {
        if (!same_numbers(a.limit_up, b.limit_up) || !same_numbers(a.limit_down, b.limit_down)) return false;
    } else if constexpr (std::is_same_v<M, dw::L2Snapshot>) {
        if (!same_rows(a.bids, b.bids) || !same_rows(a.asks, b.asks)) return false;
        a.bids = b.bids = {};
        a.asks = b.asks = {};
    }
    return a == b;
}

bool same(const dw::L2Envelope& a, const dw::L2Envelope& b) {
    if (a.seq != b.seq || a.body.value.index() != b.body.value.index()) return false;
    return std::visit([&](const auto& m) { return same(m, std::get<std::decay_t<decltype(m)>>(b.body.value)); },
                      a.body.value);
}

bool fit_for_a_line(std::string_view s) { return varnel::testing::one_log_line(s, dw::kLogTextMax); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As the feeds decode: with the key the service was given, which no error may show.
    constexpr std::string_view kKey = "Kq7Zx9Wp";
    const std::span<const std::uint8_t> payload(data, size);
    std::optional<varnel::Result<dw::L2Envelope, dw::L2DecodeError>> first;
    varnel::fuzz::within_heap_bound(size, 4096, [&] { first.emplace(dw::decode_l2_envelope(payload, kKey)); });
    // Pure: the same bytes decode the same way.
    auto second = dw::decode_l2_envelope(payload, kKey);
    if (first->ok() != second.ok()) std::abort();
    if (first->ok() && !same(first->value(), second.value())) std::abort();
    if (!first->ok() && (first->error().message.empty() || first->error().message != second.error().message)) std::abort();
    if (!first->ok() && (!fit_for_a_line(first->error().message) ||
                         first->error().message.find(kKey) != std::string::npos))
        std::abort();
    if (first->ok()) {
        // Rows are kept up to the book's limit.
        if (const auto* s = std::get_if<dw::L2Message::Snapshot>(&first->value().body.value))
            if (s->bids.size() > dw::kMaxRowsPerSide || s->asks.size() > dw::kMaxRowsPerSide) std::abort();
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)dw::classify_service_text(text);
    (void)dw::auth_reply_accepted(text);
    if (!fit_for_a_line(dw::log_text(text, "key"))) std::abort();
    return 0;
}
