#pragma once
// Opening the DXtrade push stream, applying push messages to a trading state, and the reader thread
// that turns the open stream into broker events for the pump.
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

// The reader thread's body: reads until the platform closes, the stream fails or the receiving end
// is gone; sends every event in stream order and a Heartbeat for every read that timed out. Ends with
// a Close frame and releases the stream and the sender.
void dxtrade_reader_loop(DxTradeStream stream, BrokerEventSender sender);

// The one-shot reader starter of a connect: owns the stream until called.
class DxTradeReaderStarter {
public:
    DxTradeReaderStarter(DxTradeStream stream, DxTradeTimings timings);
    DxTradeReaderStarter(DxTradeReaderStarter&&) noexcept = default;
    DxTradeReaderStarter& operator=(DxTradeReaderStarter&&) noexcept = default;

    // Sets the reader's read time-out, creates the channel and starts the reader thread. A second
    // call, or a thread that cannot be created, gives a channel that reports end of stream at once.
    BrokerStream operator()();

private:
    std::optional<DxTradeStream> stream_;
    DxTradeTimings timings_;
};

}  // namespace varnel::core::dxtrade
