#pragma once
// ReadAheadStream: a layer under a client's Beast WebSocket stream (websocket::stream<ReadAheadStream<
// S>>, S the TCP or TLS stream). It reads S in large pieces and hands the WebSocket layer at most one
// frame at a time (during the upgrade: at most the answer's head), so that between two messages the
// WebSocket layer holds nothing read ahead and this layer knows what is buffered. A whole, final,
// unmasked data frame buffered here can then be read without the event loop: its payload taken
// straight from the buffer (plain_frame, then drop_frame), or the WebSocket layer's synchronous read
// (which then never waits: it finds the frame here). A burst of messages costs one socket read for
// many frames instead of an asynchronous WebSocket read each. Every other frame (control, fragmented,
// oversize or malformed) goes through the WebSocket layer's asynchronous read as before, so its
// checks, answers and errors stay its own. Used by one thread at a time, as the stream above it.
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace varnel::runtime {

namespace ws_frame {

// The size of the frame at the front of `data` (head and payload), or nullopt while its head is
// incomplete. RFC 6455 framing: 2 bytes, then 2 or 8 bytes of length, then 4 of mask when masked.
inline std::optional<std::uint64_t> frame_size(std::string_view data) noexcept {
    if (data.size() < 2) return std::nullopt;
    const auto b1 = static_cast<unsigned char>(data[1]);
    std::size_t head = 2 + ((b1 & 0x80) ? 4 : 0);
    std::uint64_t len = b1 & 0x7f;
    if (len == 126) head += 2;
    else if (len == 127) head += 8;
    if (data.size() < head) return std::nullopt;
    if (len >= 126) {
        const std::size_t n = len == 126 ? 2 : 8;
        len = 0;
        for (std::size_t k = 0; k < n; ++k) len = (len << 8) | static_cast<unsigned char>(data[2 + k]);
    }
    // A length the WebSocket layer will refuse anyway is handed to it in pieces, never summed here.
    if (len > (std::uint64_t{1} << 62)) return std::uint64_t{1} << 62;
    return head + len;
}

// The payload of the frame at the front of `data` when it is whole and a plain message from a server:
// final, text (when `text` allows it) or binary, no reserved bits, unmasked, its length in the
// shortest form and at most `max` bytes. `size` is then the frame's whole size. Anything else:
// nullopt (the WebSocket layer's asynchronous read takes it).
inline std::optional<std::string_view> plain_frame(std::string_view data, std::size_t max, bool text,
                                                   std::size_t& size) noexcept {
    if (data.size() < 2) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(data[0]);
    if (b0 != 0x82 && !(text && b0 == 0x81)) return std::nullopt;
    const auto b1 = static_cast<unsigned char>(data[1]);
    if (b1 & 0x80) return std::nullopt;
    std::size_t head = 2;
    std::uint64_t len = b1;
    if (b1 == 126 || b1 == 127) {
        const std::size_t n = b1 == 126 ? 2 : 8;
        if (data.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t k = 0; k < n; ++k) len = (len << 8) | static_cast<unsigned char>(data[2 + k]);
        if (len < (b1 == 126 ? 126u : 65536u)) return std::nullopt;
        head += n;
    }
    if (len > max || data.size() - head < len) return std::nullopt;
    size = head + static_cast<std::size_t>(len);
    return data.substr(head, static_cast<std::size_t>(len));
}

}  // namespace ws_frame

template <class Inner>
class ReadAheadStream {
public:
    using executor_type = typename Inner::executor_type;
    using next_layer_type = Inner;

    template <class... A>
    explicit ReadAheadStream(A&&... a) : inner_(std::forward<A>(a)...) {}

    executor_type get_executor() noexcept { return inner_.get_executor(); }
    Inner& next_layer() noexcept { return inner_; }
    const Inner& next_layer() const noexcept { return inner_; }

    // After a successful upgrade: from here on the bytes are WebSocket frames.
    void start_frames() noexcept { mode_ = Mode::Frames; }

    // A whole plain frame (see ws_frame::plain_frame) buffered at a message boundary, not yet handed
    // to the WebSocket layer; valid until drop_frame or the next read. Only at a message boundary:
    // after the WebSocket layer's last read completed a message, with no read of it pending.
    std::optional<std::string_view> plain_frame(std::size_t max, bool text) noexcept {
        if (mode_ != Mode::Frames || frame_left_ != 0) return std::nullopt;
        return ws_frame::plain_frame(buffered(), max, text, taken_size_);
    }
    // Drops the frame plain_frame returned, instead of handing it to the WebSocket layer.
    void drop_frame() noexcept { buf_.consume(std::exchange(taken_size_, 0)); }

    // The synchronous forms, for the WebSocket layer's synchronous read of a frame plain_frame found
    // (and its failure path). A read never waits: with nothing to hand it fails with would_block.
    template <class Buffers>
    std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
        ec = {};
        if (boost::asio::buffer_size(b) == 0) return 0;
        if (allowance() == 0) {
            ec = boost::asio::error::would_block;
            return 0;
        }
        return give(b);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
        boost::system::error_code ec;
        const std::size_t n = read_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
        return inner_.write_some(b, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
        return inner_.write_some(b);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& token) {
        return inner_.async_write_some(b, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<Buffers>{this, b}, token, inner_);
    }

private:
    enum class Mode { Head, Raw, Frames };
    static constexpr std::size_t kChunk = 64u << 10;

    template <class Buffers>
    struct ReadOp {
        ReadAheadStream* s;
        Buffers b;
        int state = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (state == 0 && boost::asio::buffer_size(b) == 0) {
                state = 2;
                boost::asio::post(s->get_executor(), std::move(self));
                return;
            }
            if (state == 0 && s->allowance() > 0) {
                state = 2;  // never complete within the initiating call
                boost::asio::post(s->get_executor(), std::move(self));
                return;
            }
            if (state == 1) {
                s->buf_.commit(n);
                if (ec) return self.complete(ec, 0);
            }
            if (s->allowance() == 0 && boost::asio::buffer_size(b) != 0) {
                state = 1;
                s->inner_.async_read_some(s->buf_.prepare(kChunk), std::move(self));
                return;
            }
            self.complete({}, s->give(b));
        }
    };

    std::string_view buffered() const noexcept {
        const auto d = buf_.cdata();
        return {static_cast<const char*>(d.data()), d.size()};
    }

    // Bytes that may go to the WebSocket layer now.
    std::size_t allowance() noexcept {
        const std::string_view d = buffered();
        switch (mode_) {
            case Mode::Raw: return d.size();
            case Mode::Head: {
                // Up to the end of the answer's head (an empty line); the frames after it wait.
                int match = head_match_;
                for (std::size_t i = 0; i < d.size(); ++i) {
                    const char want = (match % 2 == 0) ? '\r' : '\n';
                    match = d[i] == want ? match + 1 : (d[i] == '\r' ? 1 : 0);
                    if (match == 4) return i + 1;
                }
                return d.size();
            }
            case Mode::Frames:
                if (frame_left_ == 0) {
                    const auto size = ws_frame::frame_size(d);
                    if (!size) return 0;
                    frame_left_ = *size;
                }
                return static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, d.size()));
        }
        return 0;
    }

    template <class Buffers>
    std::size_t give(const Buffers& b) {
        const std::size_t n = std::min(allowance(), boost::asio::buffer_size(b));
        const std::string_view d = buffered().substr(0, n);
        boost::asio::buffer_copy(b, boost::asio::buffer(d.data(), d.size()));
        if (mode_ == Mode::Head) {
            for (char c : d) {
                const char want = (head_match_ % 2 == 0) ? '\r' : '\n';
                head_match_ = c == want ? head_match_ + 1 : (c == '\r' ? 1 : 0);
                if (head_match_ == 4) {
                    mode_ = Mode::Raw;
                    break;
                }
            }
        } else if (mode_ == Mode::Frames) {
            frame_left_ -= n;
        }
        buf_.consume(n);
        return n;
    }

    Inner inner_;
    boost::beast::flat_buffer buf_;
    Mode mode_ = Mode::Head;
    int head_match_ = 0;           // characters of "\r\n\r\n" handed so far
    std::uint64_t frame_left_ = 0;  // of the frame the WebSocket layer is reading
    std::size_t taken_size_ = 0;    // of the frame plain_binary_frame returned
};

// Only a failed synchronous read ends a connection synchronously: the socket goes at once, without
// the inner stream's own closing (a TLS closing waits for the peer's answer, which may never come).
template <class Inner>
void teardown(boost::beast::role_type, ReadAheadStream<Inner>& s, boost::system::error_code& ec) {
    auto& socket = boost::beast::get_lowest_layer(s).socket();
    boost::system::error_code ignored;
    socket.shutdown(socket.shutdown_both, ignored);
    socket.close(ec);
}

// The closing handshake's end is the inner stream's.
template <class Inner, class Handler>
void async_teardown(boost::beast::role_type role, ReadAheadStream<Inner>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace varnel::runtime
