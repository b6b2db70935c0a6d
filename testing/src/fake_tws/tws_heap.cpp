/*
 * Builds large or hostile TWS frames and measures how much heap a connected client uses to read
 * each one. Each measurement follows the same steps: connect to a fresh FakeTws, open any
 * subscriptions, settle the reader with one round trip, record the bytes in use, reset the peak,
 * send the input, wait for the client to finish with it, then store the peak minus that base.
 * Failures go into the figure's failure text rather than stopping the run.
 * measure_tws_heap_per_frame runs the four cases in a fixed order.
 */
#include "testing/src/fake_tws/tws_heap.hpp"

#include <chrono>
#include <string_view>
#include <thread>

#include "testing/src/fake_tws/fake_tws.hpp"
#include "testing/src/heap_peak.hpp"
#include "twsapi/src/client.hpp"

namespace varnel::testing {

namespace tws = varnel::twsapi;

namespace tws_frames {

std::string nul_frame(std::size_t payload_bytes) {
    // The length prefix declares the whole payload, and the payload is only NUL bytes, so every
    // byte ends an empty field.
    return length_prefix(static_cast<std::uint32_t>(payload_bytes)) + std::string(payload_bytes, '\0');
}

std::string most_symbol_samples(int req_id) {
    constexpr std::size_t kSampleFields = tws::kSymbolSample.fields.size() + tws::kSymbolSampleTail.fields.size();
    // Three fields come before the samples: the message id, the request id and the sample count.
    // The integer division leaves any spare fields unused.
    const std::size_t samples = (tws::kMaxFrameFields - 3) / kSampleFields;
    std::string payload = std::to_string(tws::msg::kSymbolSamples);
    payload += '\0';
    payload += std::to_string(req_id);
    payload += '\0';
    payload += std::to_string(samples);
    payload += '\0';
    payload.append(samples * kSampleFields, '\0');  // every field empty: con id 0, no derivatives
    return tws::frame_payload(payload);
}

std::string largest_open_order(std::size_t payload_bytes) {
    OpenOrderSpec o;
    o.order_id = 1;
    o.symbol = "XYZ";
    o.quantity = 100;
    o.lmt_price = "10.5";
    o.account = "DU1234567";
    auto fields_of = [](const std::string& frame) {
        std::size_t n = 0;
        // Skips the 4-byte length prefix and counts the NUL terminators, one per field.
        for (std::size_t i = 4; i < frame.size(); ++i) n += frame[i] == '\0';
        return n;
    };
    // The field budget left over after the order's other fields, divided by the fields one combo
    // leg takes. The division rounds down, so the order never goes over kMaxFrameFields.
    o.combo_legs = static_cast<int>((tws::kMaxFrameFields - fields_of(open_order(o))) /
                                    tws::kOpenOrderComboLeg.fields.size());
    std::string frame = open_order(o);
    // Pads only when the target is above the current payload size. Example: a 900-byte payload and
    // a target of 1000 give an order reference of 100 'x' bytes. A target of 0 never pads.
    if (payload_bytes > frame.size() - 4) {
        o.order_ref.assign(payload_bytes - (frame.size() - 4), 'x');
        frame = open_order(o);
    }
    return frame;
}

}  // namespace tws_frames

namespace {

using Clock = std::chrono::steady_clock;

template <class Pred>
bool wait_until(Pred pred) {
    // Polls every millisecond and gives up with false once 10 seconds have passed without the
    // predicate holding.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

tws::ClientPtr connect(const FakeTws& fake) {
    tws::ConnectOptions o;
    o.address = fake.address();
    o.client_id = 1;
    auto c = tws::Client::connect(o);
    // Null when the connection fails; every caller checks for this before going on.
    return c ? std::move(c.value()) : nullptr;
}

// One round trip through the reader, so that its buffers are in place before anything is measured.
bool settle(FakeTws& fake, tws::Client& c, std::int64_t marker) {
    fake.send(tws_frames::next_valid_id(marker));
    return wait_until([&] { return c.next_order_id() == marker; });
}

TwsHeapFigure failed(TwsHeapFigure f, std::string why) {
    f.failure = std::move(why);
    return f;
}

TwsHeapFigure nul_frame() {
    // frame_bytes is known up front: the frame limit plus the 4-byte length prefix.
    TwsHeapFigure out{"NUL bytes at the frame limit", tws::kMaxFrameBytes + 4, 0, {}};
    FakeTws fake;
    auto c = connect(fake);
    if (!c) return failed(std::move(out), "no connection");
    auto updates = c->order_updates();  // a broker session's raw subscriber is there too
    if (!settle(fake, *c, 1000)) return failed(std::move(out), "the reader did not settle");
    // Both frames go out in one send. Marker 2000 differs from the settle's 1000, so seeing it
    // proves the reader has passed the NUL frame.
    const std::string bytes = tws_frames::nul_frame(tws::kMaxFrameBytes) + tws_frames::next_valid_id(2000);
    // The base is read before reset_peak, so peak() minus base counts only growth from this point
    // on.
    const std::size_t base = heap::in_use();
    heap::reset_peak();
    fake.send(bytes);
    // The frame after it has been read: the reader is done with this one.
    if (!wait_until([&] { return c->next_order_id() == 2000; })) out.failure = "the frame after it never arrived";
    out.peak_bytes = heap::peak() - base;
    return out;
}

TwsHeapFigure search_reply() {
    TwsHeapFigure out{"symbol samples, most the field limit allows", 0, 0, {}};
    FakeTws fake;
    auto c = connect(fake);
    if (!c) return failed(std::move(out), "no connection");
    if (!settle(fake, *c, 1000)) return failed(std::move(out), "the reader did not settle");
    // The search is the connection's first request: its id is known before it is made.
    const std::string reply = tws_frames::most_symbol_samples(tws::kFirstRequestId);
    out.frame_bytes = reply.size();
    // The handler captures reply by reference; reply outlives every request made in this function.
    fake.on(tws::msg::kReqMatchingSymbols, [&reply](FakeTwsConnection& conn, const Fields&) { conn.send(reply); });
    // The base is taken before the request is made, so the request, the reply and the decoded
    // result all count toward the peak.
    const std::size_t base = heap::in_use();
    heap::reset_peak();
    {
        auto r = c->matching_symbols("A", std::chrono::seconds(10));
        if (!r) out.failure = r.error().text();
        else if (r->size() != (tws::kMaxFrameFields - 3) / 8) out.failure = "not every sample was read";
    }
    out.peak_bytes = heap::peak() - base;
    return out;
}

TwsHeapFigure open_order(std::string name, std::size_t payload_bytes) {
    TwsHeapFigure out{std::move(name), 0, 0, {}};
    FakeTws fake;
    auto c = connect(fake);
    if (!c) return failed(std::move(out), "no connection");
    auto updates = c->order_updates();
    if (!settle(fake, *c, 1000)) return failed(std::move(out), "the reader did not settle");
    const std::string frame = tws_frames::largest_open_order(payload_bytes);
    out.frame_bytes = frame.size();
    const std::size_t base = heap::in_use();
    heap::reset_peak();
    fake.send(frame);
    {
        // As the broker's order-update loop reads it.
        auto n = updates.next_for(std::chrono::seconds(10));
        // A timeout or any other kind of message leaves m null.
        auto* m = n.item ? std::get_if<tws::RawMessage>(&*n.item) : nullptr;
        tws::Frame f;
        // Only the first failing step is recorded; the steps after it do not run.
        if (!m) out.failure = "no open order arrived";
        else if (auto a = f.assign(m->payload); !a) out.failure = a.error().text();
        else if (auto o = tws::decode_open_order(f); !o) out.failure = o.error().text();
    }
    out.peak_bytes = heap::peak() - base;
    return out;
}

}  // namespace

std::vector<TwsHeapFigure> measure_tws_heap_per_frame() {
    std::vector<TwsHeapFigure> out;
    // Without a counting operator new every figure would stay 0, so nothing is reported.
    if (!heap::counting()) return out;
    out.push_back(nul_frame());
    out.push_back(search_reply());
    // Payload 0 means the order reference gets no padding; the next case pads the order up to the
    // frame limit.
    out.push_back(open_order("open order, most fields", 0));
    out.push_back(open_order("open order at the frame limit", tws::kMaxFrameBytes));
    return out;
}

}  // namespace varnel::testing
