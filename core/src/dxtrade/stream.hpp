#pragma once
// Opening the DXtrade push stream, applying push messages to a trading state, and the reader thread
// that turns the open stream into broker events for the pump.
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/broker_stream.hpp"
#include "core/src/dxtrade/timings.hpp"
#include "core/src/dxtrade/ws/message.hpp"
#include "core/src/dxtrade/ws_connection.hpp"
#include "core/src/model/app_state.hpp"

namespace varnel::core::dxtrade {

// The fixed Atmosphere query the platform's page opens the connector with.
inline constexpr std::string_view kConnectorPathAndQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

// The base URL with every "https://" made "wss://", then every "http://" made "ws://" (exact case).
std::string connector_ws_base(std::string_view base_url);
// The connector URL: the WebSocket base followed by the path and query above.
std::string connector_url(std::string_view base_url);
// The Host value: what follows the first "://" up to the next "/" (a port stays).
std::string connector_host(std::string_view base_url);
// The upgrade request for a session; fails with "Failed to build WS request: {}" when a value could
// not go into a request (a control character or line break in it).
CoreResult<UpgradeRequest> connector_request(std::string_view base_url, std::string_view cookie_header);

struct OpenedStream {
    AppState state;           // filled from the first messages; connected, "Connected"
    std::string tracking_id;  // empty when the platform announced none
    DxTradeStream stream;     // read time-out: timings.open_read_timeout
};

// Opens the push stream with the session's cookies and reads its first messages into a fresh
// state: until a batch with ACCOUNTS was applied (at most timings.first_phase_limit, tested before
// each read), then for timings.second_phase_length more. Once the handshake succeeded this never
// fails: a Close or a read error only ends the reading early.
CoreResult<OpenedStream> open_dxtrade_stream(std::string_view base_url, std::string_view cookie_header,
                                             const StreamSetup& setup);

// Converts one message to its events and applies them in order.
void apply_ws_message(AppState& state, ws::DxWsMessage message);
// Splits one text message and applies every decoded message; answers whether one of them was an
// Accounts message. The tracking id, if any, is stored in `tracking_id` when given.
bool apply_ws_text(AppState& state, std::string_view text, std::string* tracking_id = nullptr);

// Messages read but not yet decoded: a few hundred, and never more than the byte limit (one larger
// message may still wait alone), so a decode that falls behind slows the socket instead of growing.
inline constexpr std::size_t kReaderQueueBound = 256;
inline constexpr std::size_t kReaderQueueBytes = 64u << 20;

// The reader runs as two stages: the socket thread reads whole text messages into recycled buffers
// and queues them; a decode thread decodes them and sends their events. Only tests change these.
struct ReaderStages {
    std::size_t queue_bound = kReaderQueueBound;
    // Called on the decode thread with the length of each run of queued messages it takes, before
    // decoding it. A run is all that was queued, so the longest run is the queue's high-water mark.
    std::function<void(std::size_t)> before_decode;
    // When set, counts the times the socket thread found the queue full and waited.
    std::atomic<std::size_t>* waits_for_room = nullptr;
};

// The reader's body, on the socket thread: reads until the platform closes, the stream fails or the
// receiving end is gone; sends every event in stream order and a Heartbeat for every read that timed
// out, and reports the end once, after everything read. Ends with a Close frame, then releases the
// stream, joins the decode thread and releases the sender.
void dxtrade_reader_loop(DxTradeStream stream, BrokerEventSender sender, const ReaderStages& stages = {});

// The one-shot reader starter of a connect: owns the stream until called.
class DxTradeReaderStarter {
public:
    DxTradeReaderStarter(DxTradeStream stream, DxTradeTimings timings);
    DxTradeReaderStarter(DxTradeReaderStarter&&) noexcept = default;
    DxTradeReaderStarter& operator=(DxTradeReaderStarter&&) noexcept = default;

    // Sets the reader's read time-out, creates the channel and starts the reader's socket thread
    // (joining it joins the decode thread too). A second call, or a thread that cannot be created,
    // gives a channel that reports end of stream at once.
    BrokerStream operator()();

private:
    std::optional<DxTradeStream> stream_;
    DxTradeTimings timings_;
};

}  // namespace varnel::core::dxtrade
