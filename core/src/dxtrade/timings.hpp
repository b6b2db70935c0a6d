#pragma once
// Every wait of a DXtrade connect and push stream in one place. The defaults are the platform's own
// pacing; tests shrink them to milliseconds.
#include <chrono>
#include <cstddef>

#include "core/src/broker_stream.hpp"

namespace varnel::core::dxtrade {

// The largest push text message decoded. The platform's biggest messages (an account's whole order
// list, about 700 bytes an order) stay below 1 MiB on a busy day; this leaves a wide margin while
// keeping one hostile message from taking gigabytes.
inline constexpr std::size_t kMaxPushMessageBytes = 8u << 20;

struct DxTradeTimings {
    using ms = std::chrono::milliseconds;

    // --- opening the push stream ---
    ms open_read_timeout{15'000};    // read time-out set right after the handshake
    ms first_phase_limit{12'000};    // give up waiting for ACCOUNTS after this
    ms second_phase_length{3'000};   // keep reading this long after the ACCOUNTS batch
    // Each attempt's TCP connect, and its TLS and WebSocket handshakes: a black-holed host or a
    // server that never answers the upgrade must not hold the connect forever.
    ms connect_timeout{15'000};
    ms handshake_timeout{15'000};

    // --- account stage of the connect ---
    ms switch_pause{2'000};              // after the switch request; the stream is not read
    ms drain_length{2'000};              // counted from the end of the pause
    ms drain_read_timeout{500};          // read time-out during the drain
    ms after_drain_read_timeout{15'000};  // read time-out left on the stream after the drain

    // --- default stock route ---
    ms settings_pause{500};  // after the settings message went out

    // --- reader thread ---
    ms reader_read_timeout{5'000};  // one Heartbeat per read that timed out

    // --- writes and the closing handshake ---
    ms write_timeout{10'000};  // one text message (the settings message)
    ms close_timeout{2'000};   // waiting for the platform's answer to our Close

    // Events the reader may queue for the pump before it ends the stream.
    std::size_t event_queue_bound = kBrokerEventQueueBound;

    // The largest push message accepted; a bigger one ends the stream instead of filling memory.
    std::size_t max_message_bytes = kMaxPushMessageBytes;
};

}  // namespace varnel::core::dxtrade
