#include "core/src/dxtrade/stream.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "core/src/dxtrade/http_agent.hpp"
#include "core/src/dxtrade/ws/events.hpp"
#include "core/src/dxtrade/ws/frames.hpp"
#include "core/src/stderr_line.hpp"

namespace varnel::core::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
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
        if (u <= ' ' || u == 0x7f)
            return Err{CoreError::websocket("Failed to build WS request: invalid URI: " + cut_for_log(r.url, 200))};
    }
    if (r.host.empty())
        return Err{CoreError::websocket("Failed to build WS request: invalid URI: " + cut_for_log(r.url, 200))};
    for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"Host", r.host},
                               {"Cookie", r.cookie},
                               {"Origin", r.origin}}) {
        if (auto why = header_value_problem(name, value))
            return Err{CoreError::websocket("Failed to build WS request: " + *why)};
    }
    return r;
}

void apply_ws_message(AppState& state, ws::DxWsMessage message) {
    for (auto& event : ws::ws_message_events(std::move(message))) (void)state.apply_event(std::move(event));
}

bool apply_ws_text(AppState& state, std::string_view text, std::string* tracking_id) {
    ws::WsFrames frames = ws::parse_ws_frames(text);
    if (tracking_id && frames.tracking_id) *tracking_id = std::move(*frames.tracking_id);
    bool accounts = false;
    for (auto& m : frames.messages) {
        accounts = accounts || m.is<ws::DxWsMessage::Accounts>();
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

    out.state.connected = true;
    out.state.status = "Connected";
    return out;
}

namespace {

enum class ReaderStep { Go, End };

// One read and what comes of it. May throw (memory, a decoder fault): the loop catches it.
ReaderStep reader_step(DxTradeStream& stream, BrokerEventSender& sender, std::vector<BrokerEvent>& events) {
    ReadOutcome r = stream.read();
    switch (r.status) {
        case ReadStatus::Text: {
            // All events of one text message go over in one hand-over, in order: one lock and at
            // most one wake-up of the pump per message rather than per event.
            ws::WsFrames frames = ws::parse_ws_frames(r.text);
            events.clear();
            for (auto& m : frames.messages) ws::append_ws_message_events(std::move(m), events);
            const FeedSend sent = send_feed_events(sender, std::span<BrokerEvent>(events));
            events.clear();
            if (sent == FeedSend::Overflow) {
                stderr_line("[ws] Stream error (closing): " + std::string(kEventQueueOverflow));
                return ReaderStep::End;
            }
            return sent == FeedSend::Sent ? ReaderStep::Go : ReaderStep::End;
        }
        case ReadStatus::TimedOut: {
            BrokerEvent beat(BrokerEvent::Heartbeat{});
            const FeedSend sent = send_feed_events(sender, std::span<BrokerEvent>(&beat, 1));
            if (sent == FeedSend::Overflow) {
                stderr_line("[ws] Stream error (closing): " + std::string(kEventQueueOverflow));
                return ReaderStep::End;
            }
            return sent == FeedSend::Sent ? ReaderStep::Go : ReaderStep::End;
        }
        case ReadStatus::Binary: return ReaderStep::Go;
        case ReadStatus::Closed:
            stderr_line("[ws] Server sent Close frame \xE2\x80\x94 stream ending");
            return ReaderStep::End;
        case ReadStatus::Failed:
            stderr_line("[ws] Stream error (closing): " + r.error);
            return ReaderStep::End;
    }
    return ReaderStep::End;
}

}  // namespace

void dxtrade_reader_loop(DxTradeStream stream, BrokerEventSender sender) {
    std::vector<BrokerEvent> events;
    // Nothing a message does may take the process down: a fault ends the stream like a read error,
    // and the session reconnects.
    try {
        while (reader_step(stream, sender, events) == ReaderStep::Go) {
        }
    } catch (const std::exception& e) {
        stderr_line(std::string("[ws] Stream error (closing): reader failed: ") + e.what());
    } catch (...) {
        stderr_line("[ws] Stream error (closing): reader failed");
    }
    events.clear();
    stream.close();
    // The stream, then the sender: the pump sees the end of the channel once the socket is released.
    { DxTradeStream released = std::move(stream); }
    // This thread's TLS-library state goes before the pump can learn of the end, so nothing of the stream is
    // still being torn down when a session (or the program) that waited for the end moves on.
    OPENSSL_thread_stop();
    { BrokerEventSender released = std::move(sender); }
}

DxTradeReaderStarter::DxTradeReaderStarter(DxTradeStream stream, DxTradeTimings timings)
    : stream_(std::move(stream)), timings_(timings) {}

BrokerStream DxTradeReaderStarter::operator()() {
    auto [tx, rx] = make_broker_event_channel(timings_.event_queue_bound);
    if (!stream_) return BrokerStream{std::move(rx), FeedThread()};
    DxTradeStream stream = std::move(*stream_);
    stream_.reset();
    stream.set_read_timeout(timings_.reader_read_timeout);
    try {
        std::thread t(dxtrade_reader_loop, std::move(stream), std::move(tx));
        return BrokerStream{std::move(rx), FeedThread(std::move(t))};
    } catch (const std::system_error& e) {
        // The stream and the sender went down with the failed thread's arguments: the pump sees the
        // end of the channel at once and treats it as a lost connection.
        stderr_line(std::string("[ws] Could not start the reader thread: ") + e.what());
        return BrokerStream{std::move(rx), FeedThread()};
    }
}

}  // namespace varnel::core::dxtrade
