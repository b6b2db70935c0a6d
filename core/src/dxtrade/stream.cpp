/*
 * Turns a platform base URL into the WebSocket upgrade request, and opens the push stream by
 * reading its first messages into a fresh trading state. connector_request checks the URL's bytes,
 * the host and each header value before any network work. open_dxtrade_stream then opens the
 * stream, sets its read time-out and reads in two phases, each bounded by a deadline. Each text
 * message in those phases goes through apply_ws_text, which splits it into frames, picks up the
 * tracking id and reports whether an Accounts message came. The state is marked connected however
 * the phases ended.
 */
#include "core/src/dxtrade/stream.hpp"

#include <chrono>

#include "core/src/dxtrade/http_agent.hpp"
#include "core/src/dxtrade/ws/events.hpp"
#include "core/src/dxtrade/ws/frames.hpp"

namespace varnel::core::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not scanned again.
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

std::string connector_ws_base(std::string_view base_url) {
    std::string s(base_url);
    replace_all(s, "https://", "wss://");
    replace_all(s, "http://", "ws://");
    return s;
}

std::string connector_url(std::string_view base_url) {
    return connector_ws_base(base_url) + std::string(kConnectorPathAndQuery);
}

std::string connector_host(std::string_view base_url) {
    std::string_view rest = base_url;
    if (auto sep = rest.find("://"); sep != std::string_view::npos) rest = rest.substr(sep + 3);
    return std::string(rest.substr(0, rest.find('/')));
}

CoreResult<UpgradeRequest> connector_request(std::string_view base_url, std::string_view cookie_header) {
    UpgradeRequest r;
    r.url = connector_url(base_url);
    r.host = connector_host(base_url);
    r.cookie = std::string(cookie_header);
    r.origin = std::string(base_url);
    for (char c : r.url) {
        const auto u = static_cast<unsigned char>(c);
        // Space, every control byte and DEL reject the URL; bytes at 0x80 and above pass.
        if (u <= ' ' || u == 0x7f)
            return Err{CoreError::websocket("Failed to build WS request: invalid URI: " + cut_for_log(r.url, 200))};
    }
    if (r.host.empty())
        return Err{CoreError::websocket("Failed to build WS request: invalid URI: " + cut_for_log(r.url, 200))};
    for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"Host", r.host},
                               {"Cookie", r.cookie},
                               {"Origin", r.origin}}) {
        // The first header whose value is refused ends the build with that reason.
        if (auto why = header_value_problem(name, value))
            return Err{CoreError::websocket("Failed to build WS request: " + *why)};
    }
    return r;
}

void apply_ws_message(AppState& state, ws::DxWsMessage message) {
    // The result of each apply_event is discarded, so one event that is not applied does not stop
    // the ones after it.
    for (auto& event : ws::ws_message_events(std::move(message))) (void)state.apply_event(std::move(event));
}

bool apply_ws_text(AppState& state, std::string_view text, std::string* tracking_id) {
    ws::WsFrames frames = ws::parse_ws_frames(text);
    // Overwritten only when the frames carry an id, so the caller passes an empty string each time
    // and sees whether one came.
    if (tracking_id && frames.tracking_id) *tracking_id = std::move(*frames.tracking_id);
    bool accounts = false;
    for (auto& m : frames.messages) {
        accounts = accounts || m.is<ws::DxWsMessage::Accounts>();
        // Every message is applied, also those after the Accounts one.
        apply_ws_message(state, std::move(m));
    }
    return accounts;
}

CoreResult<OpenedStream> open_dxtrade_stream(std::string_view base_url, std::string_view cookie_header,
                                             const StreamSetup& setup) {
    auto request = connector_request(base_url, cookie_header);
    if (!request) return Err{std::move(request).error()};
    auto opened = DxTradeStream::open(*request, setup);
    if (!opened) return Err{std::move(opened).error()};

    const DxTradeTimings& t = setup.timings;
    OpenedStream out{AppState{}, std::string(), std::move(opened).value()};
    // The deadlines are only tested before each read, so a phase can run up to one read time-out
    // past its deadline.
    out.stream.set_read_timeout(t.open_read_timeout);

    // First phase: until a batch with the account list has been applied.
    bool ended = false;
    bool have_accounts = false;
    const auto first_deadline = Clock::now() + t.first_phase_limit;
    while (!ended && !have_accounts && Clock::now() <= first_deadline) {
        ReadOutcome r = out.stream.read();
        switch (r.status) {
            case ReadStatus::Text: {
                std::string id;
                have_accounts = apply_ws_text(out.state, r.text, &id);
                // In this phase a later id replaces an earlier one; in the second phase only the
                // first id is kept.
                if (!id.empty()) out.tracking_id = std::move(id);
                break;
            }
            case ReadStatus::Binary:
            case ReadStatus::TimedOut: break;
            case ReadStatus::Closed:
            case ReadStatus::Failed: ended = true; break;
        }
    }

    // Second phase: what the platform sends right after the accounts (orders, positions, settings).
    if (have_accounts && !ended) {
        const auto second_deadline = Clock::now() + t.second_phase_length;
        while (!ended && Clock::now() <= second_deadline) {
            ReadOutcome r = out.stream.read();
            switch (r.status) {
                case ReadStatus::Text: {
                    std::string id;
                    (void)apply_ws_text(out.state, r.text, &id);
                    if (!id.empty() && out.tracking_id.empty()) out.tracking_id = std::move(id);
                    break;
                }
                case ReadStatus::Binary:
                case ReadStatus::TimedOut: break;
                case ReadStatus::Closed:
                case ReadStatus::Failed: ended = true; break;
            }
        }
    }

    // Set even when no Accounts message arrived or the stream closed: only a failed request or
    // handshake returns an error.
    out.state.connected = true;
    out.state.status = "Connected";
    return out;
}

}  // namespace varnel::core::dxtrade
