#include "depthwatch/src/quic/connection.hpp"

#include "runtime/src/peer_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace varnel::depthwatch::quic {

namespace {

// TLS 1.3 only, the AEADs QUIC allows, and the handshake signatures we accept, in order of preference.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-SIGN-ALL:+SIGN-RSA-SHA256:+SIGN-RSA-SHA384:+SIGN-RSA-SHA512:+SIGN-ECDSA-SECP256R1-SHA256:"
    "+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP521R1-SHA512:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-EDDSA-ED25519:+SIGN-EDDSA-ED448:"
    "%DISABLE_TLS13_COMPAT_MODE";

constexpr std::size_t kMaxPacket = 1500;        // one QUIC packet; the library sends at most 1452 bytes
constexpr std::size_t kMaxGsoSegments = 32;    // packets handed to the kernel in one call
constexpr int kPacketsPerTurn = 256;           // packets written per driver turn before it yields
constexpr int kRecvMessages = 16;              // messages per recvmmsg call
constexpr std::size_t kRecvBuffer = 65536;     // one message: a packet, or a run of them coalesced by GRO
constexpr int kRecvCallsPerTurn = 4;           // receive calls per driver turn before it writes (ACKs)
constexpr int kSocketBuffer = 4 << 20;         // asked for; the kernel caps it at net.core.rmem_max
constexpr std::size_t kSendBlock = 16384;      // stream send data is kept in blocks of this size
constexpr std::size_t kFreeBlocksKept = 64;

// The probe of a stream's send side (Core::probe_peer_stop_locked) leans on how ngtcp2 0.12's
// writev_stream checks its arguments; a later version must be checked again.
static_assert(NGTCP2_VERSION_NUM < 0x000d00, "check Core::probe_peer_stop_locked against this ngtcp2");
static_assert(sizeof(std::size_t) >= 8, "the probe's length must exceed NGTCP2_MAX_VARINT");
constexpr std::size_t kProbeLength = std::size_t{NGTCP2_MAX_VARINT} + 1;

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
    if (ts == UINT64_MAX) return Clock::time_point::max();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

QuicError conn_error(std::string msg) { return QuicError{ErrorKind::Connection, std::move(msg)}; }

bool is_ip_literal(const std::string& name) {
    boost::system::error_code ec;
    asio::ip::make_address(name, ec);
    return !ec;
}

void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// Set when a packet decrypts while the library reads on this thread: its tag proves it came from the
// peer, unlike noise on the peer's address, which the library drops without an error. The decrypt
// callback is not told its connection, hence the thread's flag; Core::read_packet_locked clears it
// before each read and looks at it after.
thread_local bool t_packet_opened = false;

int decrypt_and_note(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                     std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
    const int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
    if (rv == 0) t_packet_opened = true;
    return rv;
}

// A deep receive queue rides out the driver's pauses on a busy machine and a peer's bursts (the
// default holds fewer than a hundred packets); GRO lets a run of packets from one sender arrive in
// one read. Both are only wishes: a kernel that refuses them leaves the socket as it was.
void tune_udp_socket(int fd) {
    int size = kSocketBuffer;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int on = 1;
    (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

// Reads every waiting message with as few system calls as possible and splits GRO runs back into
// the packets they were sent as. One per socket; buffers are allocated once.
class UdpReceiver {
public:
    UdpReceiver() : storage_(static_cast<std::size_t>(kRecvMessages) * kRecvBuffer) {}

    // Calls on_packet(data, len, source, source_len) for each packet waiting now, without blocking.
    // Returns the number of messages read (0 when none was waiting or the read failed).
    template <class F>
    int receive(int fd, F&& on_packet) {
        for (int i = 0; i < kRecvMessages; ++i) {
            iov_[i] = iovec{storage_.data() + static_cast<std::size_t>(i) * kRecvBuffer, kRecvBuffer};
            msgs_[i].msg_hdr = msghdr{};
            msgs_[i].msg_hdr.msg_name = &names_[i];
            msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            msgs_[i].msg_hdr.msg_iov = &iov_[i];
            msgs_[i].msg_hdr.msg_iovlen = 1;
            msgs_[i].msg_hdr.msg_control = ctrl_[i].buf;
            msgs_[i].msg_hdr.msg_controllen = sizeof ctrl_[i].buf;
            msgs_[i].msg_len = 0;
        }
        int n;
        do {
            n = ::recvmmsg(fd, msgs_.data(), kRecvMessages, MSG_DONTWAIT, nullptr);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return 0;  // nothing waiting, or an error the next read reports again (a refused port)
        for (int i = 0; i < n; ++i) {
            const msghdr& h = msgs_[i].msg_hdr;
            if (h.msg_flags & MSG_TRUNC) continue;  // larger than any packet we accept
            std::size_t segment = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int v = 0;
                    std::memcpy(&v, CMSG_DATA(c), sizeof v);
                    if (v > 0) segment = static_cast<std::size_t>(v);
                }
            }
            const std::uint8_t* data = storage_.data() + static_cast<std::size_t>(i) * kRecvBuffer;
            const std::size_t len = msgs_[i].msg_len;
            if (segment == 0) segment = len;
            for (std::size_t off = 0; off < len; off += segment) {
                on_packet(data + off, std::min(segment, len - off), reinterpret_cast<const sockaddr*>(&names_[i]),
                          h.msg_namelen);
            }
        }
        return n;
    }

private:
    struct Control {
        alignas(cmsghdr) unsigned char buf[CMSG_SPACE(sizeof(int)) + 64];
    };
    std::vector<std::uint8_t> storage_;
    std::array<mmsghdr, kRecvMessages> msgs_{};
    std::array<iovec, kRecvMessages> iov_{};
    std::array<sockaddr_storage, kRecvMessages> names_{};
    std::array<Control, kRecvMessages> ctrl_{};
};

// Sends a run of packets of `segment` bytes each (the last may be shorter) in one system call where
// the kernel segments them itself (GSO), else one call per packet. `to` is null on a connected socket.
class UdpSender {
public:
    void send(int fd, const sockaddr* to, socklen_t to_len, const std::uint8_t* data, std::size_t len,
              std::size_t segment) {
        if (len > segment && gso_) {
            if (send_one(fd, to, to_len, data, len, segment)) return;
            gso_ = false;  // refused here (an old kernel, a device without it): one packet per call from now on
        }
        for (std::size_t off = 0; off < len; off += segment) {
            (void)send_one(fd, to, to_len, data + off, std::min(segment, len - off), 0);
        }
    }

private:
    // False only when segmentation was asked for and refused.
    static bool send_one(int fd, const sockaddr* to, socklen_t to_len, const std::uint8_t* data, std::size_t len,
                         std::size_t segment) {
        iovec iov{const_cast<std::uint8_t*>(data), len};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(to);
        msg.msg_namelen = to ? to_len : 0;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) unsigned char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        if (segment) {
            msg.msg_control = ctrl;
            msg.msg_controllen = sizeof ctrl;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto seg = static_cast<std::uint16_t>(segment);
            std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
        for (int waits = 0;;) {
            if (::sendmsg(fd, &msg, 0) >= 0) return true;
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waits++ < 20) {
                pollfd p{fd, POLLOUT, 0};
                (void)::poll(&p, 1, 1);
                continue;
            }
            if (segment && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) return false;
            // Otherwise the packets are lost like any on the network (a closed port, a full queue):
            // loss recovery sends their data again.
            return true;
        }
    }

    bool gso_ = true;
};

// Datagrams received and not yet taken by the owner, oldest first, within a byte bound: when a new one
// goes over it the oldest are dropped (counted). Slots keep their buffers and the owner swaps its own
// buffer in for the one it takes, so a steady flow allocates nothing.
class DatagramQueue {
public:
    void push(const std::uint8_t* data, std::size_t len, std::size_t bound) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) & (slots_.size() - 1)].assign(data, data + len);
        ++count_;
        ++pushed_;
        bytes_ += len;
        while (bytes_ > bound && count_ > 1) {
            auto& oldest = slots_[head_];
            bytes_ -= oldest.size();
            oldest.clear();
            head_ = (head_ + 1) & (slots_.size() - 1);
            --count_;
            ++drops_;
        }
    }

    // The oldest datagram into `out` (whose old buffer the queue keeps for reuse).
    bool pop_into(std::vector<std::uint8_t>& out) {
        if (count_ == 0) return false;
        auto& slot = slots_[head_];
        out.swap(slot);
        slot.clear();
        bytes_ -= out.size();
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
        return true;
    }

    // The oldest datagram, left in place; then pop(). Must not be empty.
    const std::vector<std::uint8_t>& front() const { return slots_[head_]; }
    void pop() {
        auto& slot = slots_[head_];
        bytes_ -= slot.size();
        slot.clear();
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }

    bool empty() const noexcept { return count_ == 0; }
    std::uint64_t drops() const noexcept { return drops_; }
    // Arrival numbers count from 0, dropped datagrams included: of the oldest queued, and of the next.
    std::uint64_t front_number() const noexcept { return pushed_ - count_; }
    std::uint64_t pushed() const noexcept { return pushed_; }

private:
    void grow() {
        std::vector<std::vector<std::uint8_t>> next(slots_.empty() ? 64 : slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) next[i].swap(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_.swap(next);
        head_ = 0;
    }

    std::vector<std::vector<std::uint8_t>> slots_;  // empty or a power of two
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    std::uint64_t drops_ = 0;
    std::uint64_t pushed_ = 0;
};

// Stream data queued for sending is kept, until the peer acknowledges it, in fixed blocks that the
// connection recycles: the library points into them until then, so they never move.
struct SendBlock {
    std::array<std::uint8_t, kSendBlock> data;
    std::size_t len = 0;
};

}  // namespace

struct StreamState {
    std::int64_t id = -1;
    bool bidi = false;
    bool local = false;
    // Receive side.
    std::string rbuf;
    std::size_t rpos = 0;
    bool fin_received = false;
    bool reset_received = false;
    std::uint64_t reset_code = 0;
    bool released = false;
    // Send side: queued bytes from `base` on, kept until acknowledged.
    std::deque<std::unique_ptr<SendBlock>> blocks;
    std::uint64_t base = 0;
    std::uint64_t sent = 0;
    std::uint64_t written = 0;
    bool fin_queued = false;
    bool fin_sent = false;
    bool send_stopped = false;  // by the peer's request (STOP_SENDING)
    bool shut_here = false;     // by our reset, or our request to stop sending on a released stream
    bool closed = false;
    bool credit_returned = false;  // incoming: the peer may open another in its place
    std::uint64_t datagrams_before = 0;  // incoming: datagrams the connection had received when it was first seen
    bool blocked = false;  // within one write turn

    std::size_t unread() const { return rbuf.size() - rpos; }
    bool has_pending_send() const {
        return !send_stopped && !shut_here && !closed && (sent < written || (fin_queued && !fin_sent));
    }
};

class Core : public std::enable_shared_from_this<Core> {
public:
    enum class Role { Client, Server };

    Core(Role role, asio::strand<asio::any_io_executor> strand, TransportOptions opt)
        : role_(role), strand_(std::move(strand)), opt_(opt), timer_(strand_) {
        auto [tx, rx] = runtime::Watch<std::uint64_t>::create(0);
        notify_tx_ = std::move(tx);
        conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Core*>(ref->user_data)->conn_; };
        conn_ref_.user_data = this;
    }

    ~Core() {
        if (conn_) ngtcp2_conn_del(conn_);
        if (session_) gnutls_deinit(session_);
        if (cred_) gnutls_certificate_free_credentials(cred_);
    }

    // ---- set-up -------------------------------------------------------------------------------------

    QuicResult<void> init_client(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                                 const ClientTls& tls) {
        set_path(local, remote);
        if (int rv = gnutls_certificate_allocate_credentials(&cred_); rv != 0) return tls_fail(rv);
        gnutls_certificate_set_x509_system_trust(cred_);  // no roots found is not an error here
        if (!tls.extra_ca_pem.empty()) {
            gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.extra_ca_pem.data())),
                              static_cast<unsigned>(tls.extra_ca_pem.size())};
            if (int rv = gnutls_certificate_set_x509_trust_mem(cred_, &ca, GNUTLS_X509_FMT_PEM); rv < 0)
                return tls_fail(rv);
        }
        if (int rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) return tls_fail(rv);
        if (auto r = common_session({tls.alpn}); !r) return r;
        if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0)
            return Err{QuicError{ErrorKind::Local, "TLS session cannot serve QUIC"}};
        if (!is_ip_literal(tls.server_name)) {
            gnutls_server_name_set(session_, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
        }
        // The library's example client verifies nothing: the name (or IP address) is always checked.
        // GnuTLS keeps the pointer, not a copy: the name lives as long as the session.
        server_name_ = tls.server_name;
        gnutls_session_set_verify_cert(session_, server_name_.c_str(), 0);
        alpn_ = tls.alpn;

        ngtcp2_cid dcid, scid;
        std::uint8_t d[18], s[17];
        random_bytes(d, sizeof d);
        random_bytes(s, sizeof s);
        ngtcp2_cid_init(&dcid, d, sizeof d);
        ngtcp2_cid_init(&scid, s, sizeof s);
        ngtcp2_callbacks cb = callbacks();
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        ngtcp2_settings settings = make_settings();
        ngtcp2_transport_params params = make_params();
        int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                        &params, nullptr, this);
        if (rv != 0) return Err{QuicError{ErrorKind::Local, ngtcp2_strerror(rv)}};
        ngtcp2_conn_set_tls_native_handle(conn_, session_);
        return {};
    }

    QuicResult<void> init_server(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                                 const ngtcp2_pkt_hd& hd, const ServerTls& tls) {
        set_path(local, remote);
        if (int rv = gnutls_certificate_allocate_credentials(&cred_); rv != 0) return tls_fail(rv);
        gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.cert_pem.data())),
                            static_cast<unsigned>(tls.cert_pem.size())};
        gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.key_pem.data())),
                           static_cast<unsigned>(tls.key_pem.size())};
        if (int rv = gnutls_certificate_set_x509_key_mem(cred_, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0)
            return tls_fail(rv);
        if (int rv = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) return tls_fail(rv);
        if (auto r = common_session(tls.alpns); !r) return r;
        if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0)
            return Err{QuicError{ErrorKind::Local, "TLS session cannot serve QUIC"}};

        ngtcp2_cid scid;
        std::uint8_t s[17];
        random_bytes(s, sizeof s);
        ngtcp2_cid_init(&scid, s, sizeof s);
        ngtcp2_callbacks cb = callbacks();
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        ngtcp2_settings settings = make_settings();
        ngtcp2_transport_params params = make_params();
        params.original_dcid = hd.dcid;
        int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_.path, hd.version, &cb, &settings, &params,
                                        nullptr, this);
        if (rv != 0) return Err{QuicError{ErrorKind::Local, ngtcp2_strerror(rv)}};
        ngtcp2_conn_set_tls_native_handle(conn_, session_);
        return {};
    }

    // Client I/O: owns a connected socket and runs its receive loop.
    void start_client_io(asio::ip::udp::socket socket) {
        socket_.emplace(std::move(socket));
        tune_udp_socket(socket_->native_handle());
        receiver_ = std::make_unique<UdpReceiver>();
        send_fn_ = [this](const std::uint8_t* p, std::size_t n, std::size_t segment) {
            sender_.send(socket_->native_handle(), nullptr, 0, p, n, segment);
        };
        auto self = shared_from_this();
        asio::co_spawn(strand_, client_recv_loop(self), asio::detached);
        asio::co_spawn(strand_, timer_loop(self), asio::detached);
        kick();
    }

    // Server I/O: packets arrive through on_packet (a batch of them is followed by after_packets), go
    // out through `send` (a run of packets of `segment` bytes each, the last possibly shorter).
    using SendFn = std::function<void(const std::uint8_t*, std::size_t, std::size_t)>;
    void start_server_io(SendFn send, std::function<void()> on_end) {
        send_fn_ = std::move(send);
        on_end_ = std::move(on_end);
        asio::co_spawn(strand_, timer_loop(shared_from_this()), asio::detached);
    }

    // ---- driver (on the strand) ---------------------------------------------------------------------

    void on_packet(const std::uint8_t* data, std::size_t len) {
        std::lock_guard lk(mu_);
        read_packet_locked(data, len);
    }

    void after_packets() {
        std::lock_guard lk(mu_);
        after_io_locked();
    }

    void kick() {
        if (kick_pending_.exchange(true)) return;
        asio::post(strand_, [w = weak_from_this()] {
            auto self = w.lock();
            if (!self) return;
            self->kick_pending_ = false;
            std::lock_guard lk(self->mu_);
            self->after_io_locked();
        });
    }

    // ---- owner side ---------------------------------------------------------------------------------

    runtime::WatchReceiver<std::uint64_t> events() {
        return notify_tx_.subscribe();
    }
    void wake() { notify_tx_.send(++counter_); }

    std::mutex mu_;

    std::optional<QuicError> err_locked() const { return err_; }
    bool handshake_done_locked() const { return handshake_done_; }

    void close(std::uint64_t code, std::string_view reason) {
        {
            std::lock_guard lk(mu_);
            if (err_ || !conn_) return;
            close_locked(code, reason);
        }
        wake();
    }

    // The owner handle is gone: close with 0 if still open, then stop driving.
    void release() {
        close(0, "");
        auto self = shared_from_this();
        asio::post(strand_, [self] {
            std::lock_guard lk(self->mu_);
            self->end_io_locked();
        });
    }

    QuicResult<std::shared_ptr<StreamState>> try_open_locked(bool bidi, bool& blocked) {
        blocked = false;
        if (err_) return Err{*err_};
        if (!handshake_done_) {
            blocked = true;
            return Err{QuicError{ErrorKind::Local, "handshake not done"}};
        }
        auto st = std::make_shared<StreamState>();
        st->bidi = bidi;
        st->local = true;
        std::int64_t id = -1;
        int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, st.get())
                      : ngtcp2_conn_open_uni_stream(conn_, &id, st.get());
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
            blocked = true;
            return Err{QuicError{ErrorKind::Local, "no stream credit"}};
        }
        if (rv != 0) return Err{QuicError{ErrorKind::Local, ngtcp2_strerror(rv)}};
        st->id = id;
        streams_[id] = st;
        return st;
    }

    std::optional<std::shared_ptr<StreamState>> pop_incoming_locked(bool bidi) {
        auto& q = bidi ? incoming_bidi_ : incoming_uni_;
        if (q.empty()) return std::nullopt;
        auto s = std::move(q.front());
        q.pop_front();
        if (!bidi) incoming_uni_count_.store(q.size(), std::memory_order_relaxed);
        return s;
    }
    // Without the driver's lock: whether an incoming unidirectional stream may wait (a hint).
    bool incoming_uni_waiting() const { return incoming_uni_count_.load(std::memory_order_relaxed) != 0; }

    // Takes only the datagram queue's own lock, so the owner reading datagrams does not wait for the
    // driver's turn through a whole burst of packets.
    bool pop_datagram(std::vector<std::uint8_t>& out) {
        std::lock_guard lk(dgram_mu_);
        return dgrams_.pop_into(out);
    }
    std::size_t pop_datagrams(std::vector<std::vector<std::uint8_t>>& out, std::size_t max, std::uint64_t* first) {
        if (out.size() < max) out.resize(max);
        std::lock_guard lk(dgram_mu_);
        if (first) *first = dgrams_.front_number();
        std::size_t n = 0;
        while (n < max && dgrams_.pop_into(out[n])) ++n;
        return n;
    }

    // Queues datagrams for sending; how many were taken (all, or none when the connection cannot send
    // datagrams).
    std::size_t queue_datagrams(std::span<const std::span<const std::uint8_t>> all) {
        {
            std::lock_guard lk(mu_);
            if (err_ || !conn_ || !handshake_done_) return 0;
            auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
            if (!rp || rp->max_datagram_frame_size == 0) return 0;
            for (const auto& d : all) out_dgrams_.push(d.data(), d.size(), SIZE_MAX);
        }
        kick();
        return all.size();
    }

    // Bytes consumed by the owner: the peer may send that much more. The new credit goes out with the
    // driver's next turn; the owner kicks one when enough has built up or before it waits (see read_some).
    void consumed_locked(StreamState& s, std::size_t n) {
        if (n == 0 || !conn_ || err_) return;
        if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        credit_unsent_ += n;
    }

    // True when the credit returned since the last driver turn is worth a turn of its own.
    bool credit_due_locked() const { return credit_unsent_ >= opt_.stream_window / 8; }

    void release_stream(StreamState& s) {
        {
            std::lock_guard lk(mu_);
            if (s.released) return;
            s.released = true;
            std::size_t unread = s.unread();
            s.rbuf.clear();
            s.rpos = 0;
            // Asking the peer to stop sending would also cut off what we still send on a
            // bidirectional stream here; then the unread bytes are only dropped (and credited).
            const bool sending = s.bidi && !s.send_stopped && !s.shut_here && (!s.fin_sent || s.base < s.written);
            if (conn_ && !err_ && !s.closed && (!s.local || s.bidi) && !sending) {
                ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
            }
            consumed_locked(s, unread);
            if (conn_ && !s.local && !s.bidi) {
                // The owner lets an incoming stream go: the peer may open another in its place, now and
                // once, whatever becomes of the stream's end. Waiting for that end could wait forever: a
                // peer whose end was acknowledged before it saw our request to stop sends no reset, and
                // the library drops an end that comes after the request.
                return_stream_credit(s);
                if (!s.closed) ngtcp2_conn_set_stream_user_data(conn_, s.id, &let_go_);
                streams_.erase(s.id);
            }
        }
        kick();
    }

    void stop_reading_stream(StreamState& s, std::uint64_t code) {
        {
            std::lock_guard lk(mu_);
            if (!conn_ || err_ || s.closed || s.released || (s.local && !s.bidi)) return;
            ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
        }
        kick();
    }

    void reset_stream(StreamState& s, std::uint64_t code) {
        {
            std::lock_guard lk(mu_);
            if (!conn_ || err_ || s.closed) return;
            s.shut_here = true;
            ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
        }
        kick();
    }

    // Whether the peer has asked us to stop sending on `s`; marks it so and tells the owners. The
    // library answers a peer's STOP_SENDING by shutting our send side (it queues RESET_STREAM and
    // drops our data) and tells us nothing: its stream_stop_sending callback is for our own request.
    // ngtcp2 0.12's writev_stream tests, before anything else and with no side effect, that the
    // stream exists (else NGTCP2_ERR_STREAM_NOT_FOUND), that its send side is not shut (else
    // NGTCP2_ERR_STREAM_SHUT_WR), and the data's length: one longer than any varint makes it
    // answer NGTCP2_ERR_INVALID_ARGUMENT before it looks at the packet buffer, path or clock.
    // A stream whose send side we ended (reset, FIN sent) or cannot use is not asked.
    bool probe_peer_stop_locked(StreamState& s) {
        if (!conn_ || err_ || s.send_stopped || s.shut_here || s.fin_sent || s.closed || (!s.local && !s.bidi))
            return false;
        ngtcp2_vec too_long{nullptr, kProbeLength};
        ngtcp2_ssize ignored = 0;
        if (ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, nullptr, 0, &ignored, 0, s.id, &too_long, 1, 0) !=
            NGTCP2_ERR_STREAM_SHUT_WR)
            return false;
        stopped_by_peer(s);
        return true;
    }

    const TransportOptions& options() const { return opt_; }
    std::optional<CloseInfo> close_info_locked() const { return close_info_; }
    std::uint64_t drops() {
        std::lock_guard lk(dgram_mu_);
        return dgrams_.drops();
    }
    bool datagrams_unsent() {
        std::lock_guard lk(mu_);
        return !out_dgrams_.empty();
    }
    std::string alpn_locked() const { return alpn_; }
    asio::ip::udp::endpoint remote() const { return remote_; }

private:
    // ---- TLS ----------------------------------------------------------------------------------------

    static QuicResult<void> tls_fail(int rv) { return Err{QuicError{ErrorKind::Local, gnutls_strerror(rv)}}; }

    QuicResult<void> common_session(const std::vector<std::string>& alpns) {
        if (int rv = gnutls_priority_set_direct(session_, kPriority, nullptr); rv != 0) return tls_fail(rv);
        gnutls_session_set_ptr(session_, &conn_ref_);
        if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_); rv != 0) return tls_fail(rv);
        std::vector<gnutls_datum_t> ds;
        for (const auto& a : alpns) {
            ds.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
        }
        if (int rv = gnutls_alpn_set_protocols(session_, ds.data(), static_cast<unsigned>(ds.size()),
                                               GNUTLS_ALPN_MANDATORY);
            rv != 0)
            return tls_fail(rv);
        return {};
    }

    std::string tls_failure_text() {
        if (role_ == Role::Client && session_) {
            unsigned status = gnutls_session_get_verify_cert_status(session_);
            if (status != 0) {
                gnutls_datum_t out{};
                std::string text = "certificate verification failed";
                if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
                    text += ": ";
                    text.append(reinterpret_cast<const char*>(out.data), out.size);
                    gnutls_free(out.data);
                }
                return text;
            }
        }
        if (int e = ngtcp2_conn_get_tls_error(conn_); e != 0) return fmt::format("TLS handshake failed: {}", gnutls_strerror(e));
        if (std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
            const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
            return fmt::format("TLS handshake failed: alert {}", name ? name : std::to_string(alert));
        }
        return "TLS handshake failed";
    }

    // ---- ngtcp2 set-up ------------------------------------------------------------------------------

    void set_path(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote) {
        local_ = local;
        remote_ = remote;
        std::memcpy(&path_.local_addrbuf, local_.data(), local_.size());
        std::memcpy(&path_.remote_addrbuf, remote_.data(), remote_.size());
        ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(local_.data()),
                                 static_cast<ngtcp2_socklen>(local_.size()), reinterpret_cast<const ngtcp2_sockaddr*>(remote_.data()),
                                 static_cast<ngtcp2_socklen>(remote_.size()), nullptr);
    }

    ngtcp2_settings make_settings() const {
        ngtcp2_settings s;
        ngtcp2_settings_default(&s);
        s.initial_ts = now_ts();
        s.log_printf = nullptr;
        s.rand_ctx.native_handle = nullptr;
        return s;
    }

    ngtcp2_transport_params make_params() const {
        ngtcp2_transport_params p;
        ngtcp2_transport_params_default(&p);
        p.initial_max_streams_bidi = opt_.max_incoming_streams;
        p.initial_max_streams_uni = opt_.max_incoming_streams;
        p.initial_max_stream_data_bidi_local = opt_.stream_window;
        p.initial_max_stream_data_bidi_remote = opt_.stream_window;
        p.initial_max_stream_data_uni = opt_.stream_window;
        p.initial_max_data = opt_.connection_window;
        p.max_idle_timeout = static_cast<ngtcp2_duration>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(opt_.idle_timeout).count());
        p.max_datagram_frame_size = opt_.max_datagram_frame_size;
        return p;
    }

    static Core* me(void* ud) { return static_cast<Core*>(ud); }

    // The state of a stream. A peer's stream first seen through a control frame (a reset before any
    // data, for example) has no user data yet: it is announced here like a newly opened one. Streams
    // the owner has let go carry let_go_ as their user data, so they are never announced again.
    StreamState* state_for(std::int64_t id, void* sud) {
        if (sud) return static_cast<StreamState*>(sud);
        if (auto it = streams_.find(id); it != streams_.end()) return it->second.get();
        if (ngtcp2_conn_is_local_stream(conn_, id)) return nullptr;
        on_stream_open(id);
        return streams_[id].get();
    }

    ngtcp2_callbacks callbacks() {
        ngtcp2_callbacks cb;
        std::memset(&cb, 0, sizeof cb);
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = decrypt_and_note;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); };
        cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                      void*) -> int {
            std::uint8_t d[NGTCP2_MAX_CIDLEN];
            random_bytes(d, cidlen);
            ngtcp2_cid_init(cid, d, cidlen);
            random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return 0;
        };
        cb.handshake_completed = [](ngtcp2_conn*, void* ud) -> int { return me(ud)->on_handshake_completed(); };
        cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* ud) -> int { return me(ud)->on_stream_open(id); };
        cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* ud, void* sud) -> int {
            me(ud)->on_stream_data(me(ud)->state_for(id, sud), flags, data, len);
            return 0;
        };
        cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void* sud) -> int {
            me(ud)->on_stream_close(id, static_cast<StreamState*>(sud));
            return 0;
        };
        cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void* sud) -> int {
            // A peer's stream reset before any of its data came: the library has already let the peer
            // open another in its place, so its credit must not be given a second time.
            const bool unseen = sud == nullptr && !me(ud)->streams_.contains(id);
            if (auto* s = me(ud)->state_for(id, sud)) {
                if (unseen && !s->local) s->credit_returned = true;
                s->reset_received = true;
                s->reset_code = code;
            }
            me(ud)->notify();
            return 0;
        };
        cb.stream_stop_sending = [](ngtcp2_conn* c, std::int64_t id, std::uint64_t code, void* ud, void* sud) -> int {
            // Our own request to stop sending goes out: a released stream is abandoned both ways, one
            // that only stopped reading keeps sending.
            auto* s = me(ud)->state_for(id, sud);
            if (s && !s->released) return 0;
            if (s) s->shut_here = true;
            ngtcp2_conn_shutdown_stream_write(c, id, code);
            me(ud)->notify();
            return 0;
        };
        cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void* ud,
                                         void* sud) -> int {
            if (auto* s = static_cast<StreamState*>(sud)) {
                const std::uint64_t acked = offset + len;
                bool freed = false;
                while (!s->blocks.empty() && s->base + s->blocks.front()->len <= acked) {
                    s->base += s->blocks.front()->len;
                    me(ud)->recycle_block(std::move(s->blocks.front()));
                    s->blocks.pop_front();
                    freed = true;
                }
                if (freed) me(ud)->notify();  // a writer may be waiting for room
            }
            return 0;
        };
        cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) -> int {
            me(ud)->on_datagram(data, len);
            return 0;
        };
        cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* ud) -> int {
            me(ud)->notify();
            return 0;
        };
        cb.extend_max_local_streams_uni = cb.extend_max_local_streams_bidi;
        cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void*) -> int {
            me(ud)->notify();
            return 0;
        };
        return cb;
    }

    // ---- callbacks (under mu_, inside a library call) -----------------------------------------------

    void stopped_by_peer(StreamState& s) {
        s.send_stopped = true;
        notify();  // a writer may be waiting for room that will never come
    }

    // Owners are told of a change once per driver turn, not once per frame: callbacks only mark it,
    // and flush_notify_locked (run at the end of every turn) wakes them.
    void notify() { notify_pending_ = true; }
    void flush_notify_locked() {
        if (!notify_pending_) return;
        notify_pending_ = false;
        notify_tx_.send(++counter_);
    }

    std::unique_ptr<SendBlock> take_block() {
        if (free_blocks_.empty()) return std::make_unique<SendBlock>();
        auto b = std::move(free_blocks_.back());
        free_blocks_.pop_back();
        b->len = 0;
        return b;
    }
    void recycle_block(std::unique_ptr<SendBlock> b) {
        if (free_blocks_.size() < kFreeBlocksKept) free_blocks_.push_back(std::move(b));
    }

    int on_handshake_completed() {
        if (role_ == Role::Client) {
            gnutls_datum_t sel{};
            if (gnutls_alpn_get_selected_protocol(session_, &sel) != 0 ||
                std::string_view(reinterpret_cast<const char*>(sel.data), sel.size) != alpn_) {
                pending_failure_ = "ALPN id refused by the server";
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
        } else {
            gnutls_datum_t sel{};
            if (gnutls_alpn_get_selected_protocol(session_, &sel) == 0)
                alpn_.assign(reinterpret_cast<const char*>(sel.data), sel.size);
        }
        handshake_done_ = true;
        // Keep-alive at a fraction of the negotiated idle time-out: a quiet but live peer keeps the
        // connection (its acknowledgements are packets from it), a dead one is still noticed by the
        // idle time-out (see silence_deadline_locked).
        if (opt_.keep_alive_divisor > 0) {
            if (const std::uint64_t idle = idle_timeout_ns_locked())
                ngtcp2_conn_set_keep_alive_timeout(conn_, idle / opt_.keep_alive_divisor);
        }
        notify();
        return 0;
    }

    int on_stream_open(std::int64_t id) {
        auto st = std::make_shared<StreamState>();
        st->id = id;
        st->bidi = ngtcp2_is_bidi_stream(id) != 0;
        st->local = false;
        // Datagrams of the packet being read count too when they came before this stream's frame.
        {
            std::lock_guard lk(dgram_mu_);
            st->datagrams_before = dgrams_.pushed() + staged_lens_.size();
        }
        ngtcp2_conn_set_stream_user_data(conn_, id, st.get());
        streams_[id] = st;
        if (st->bidi) {
            incoming_bidi_.push_back(st);
        } else {
            incoming_uni_.push_back(st);
            incoming_uni_count_.store(incoming_uni_.size(), std::memory_order_relaxed);
        }
        notify();
        return 0;
    }

    void on_stream_data(StreamState* s, std::uint32_t flags, const std::uint8_t* data, std::size_t len) {
        if (!s) return;
        if (s->released) {
            consumed_locked(*s, len);  // nobody will read it: give the credit straight back
        } else {
            if (s->rpos > 0 && s->rpos * 2 >= s->rbuf.size()) {
                s->rbuf.erase(0, s->rpos);
                s->rpos = 0;
            }
            s->rbuf.append(reinterpret_cast<const char*>(data), len);
        }
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
        notify();
    }

    // Room for the peer's next stream in place of this one; the library never gives it by itself
    // (but for a stream reset before it was seen, marked credit_returned then). An incoming
    // unidirectional stream gives it when its owner lets it go, not before: the streams an owner holds
    // (a reader that keeps later frames until an earlier one is whole) stay within the count the peer
    // may open. An incoming bidirectional one gives it when it closes.
    void return_stream_credit(StreamState& s) {
        if (s.local || s.credit_returned) return;
        s.credit_returned = true;
        if (s.bidi) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        else ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }

    void on_stream_close(std::int64_t id, StreamState* s) {
        if (s) {
            s->closed = true;
            if (s->bidi) return_stream_credit(*s);
            for (auto& b : s->blocks) recycle_block(std::move(b));
            s->blocks.clear();
        }
        streams_.erase(id);
        notify();
    }

    // Staged under the driver's lock and handed to the owner's queue a packet at a time, so the two
    // sides meet on the queue's lock once per packet rather than once per datagram.
    void on_datagram(const std::uint8_t* data, std::size_t len) {
        staged_bytes_.insert(staged_bytes_.end(), data, data + len);
        staged_lens_.push_back(len);
    }

    void publish_datagrams_locked() {
        if (staged_lens_.empty()) return;
        {
            std::lock_guard lk(dgram_mu_);
            const std::uint8_t* p = staged_bytes_.data();
            for (std::size_t len : staged_lens_) {
                dgrams_.push(p, len, opt_.datagram_queue_bytes);
                p += len;
            }
        }
        staged_bytes_.clear();
        staged_lens_.clear();
        // At once rather than at the end of the turn: a reader that has caught up goes on with these
        // while the driver reads the rest of a long burst.
        notify();
        flush_notify_locked();
    }

    // ---- packets ------------------------------------------------------------------------------------

    void read_packet_locked(const std::uint8_t* data, std::size_t len) {
        if (!conn_ || ended_ || err_) return;
        ngtcp2_pkt_info pi{};
        const ngtcp2_tstamp ts = now_ts();
        t_packet_opened = false;
        int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, data, len, ts);
        publish_datagrams_locked();
        if (rv == 0) {
            if (t_packet_opened) last_peer_packet_ = ts;
            packets_read_ = true;
            return;
        }
        if (rv == NGTCP2_ERR_DRAINING) {
            peer_closed_locked();
        } else if (rv == NGTCP2_ERR_DROP_CONN) {
            fail_locked(conn_error("connection dropped"), false);
        } else if (rv == NGTCP2_ERR_CRYPTO) {
            fail_locked(conn_error(tls_failure_text()), true, rv);
        } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && !pending_failure_.empty()) {
            fail_locked(conn_error(pending_failure_), true, rv);
        } else {
            fail_locked(conn_error(fmt::format("QUIC error: {}", ngtcp2_strerror(rv))), true, rv);
        }
    }

    void peer_closed_locked() {
        ngtcp2_connection_close_error ce;
        ngtcp2_conn_get_connection_close_error(conn_, &ce);
        CloseInfo ci;
        ci.by_peer = true;
        ci.application = ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        ci.code = ce.error_code;
        if (ce.reason && ce.reasonlen) ci.reason.assign(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
        std::string msg;
        if (ci.application) {
            msg = fmt::format("closed by peer: application code {}", ci.code);
        } else if (ci.code >= 0x100 && ci.code < 0x200) {
            const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(ci.code - 0x100));
            msg = fmt::format("closed by peer: TLS alert {}", name ? name : std::to_string(ci.code - 0x100));
        } else {
            msg = fmt::format("closed by peer: transport code {:#x}", ci.code);
        }
        if (!ci.reason.empty()) msg += fmt::format(" ({})", runtime::log_text(ci.reason, opt_.peer_text_secret));
        close_info_ = std::move(ci);
        err_ = conn_error(std::move(msg));
        ended_pending_ = true;
        notify();
    }

    // A local failure: tell the peer (when `send_close`) and end.
    void fail_locked(QuicError e, bool send_close, int liberr = 0) {
        if (err_) return;
        if (send_close && conn_) {
            ngtcp2_connection_close_error ce;
            ngtcp2_connection_close_error_default(&ce);
            if (liberr == NGTCP2_ERR_CRYPTO) {
                ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
            } else if (liberr != 0) {
                ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
            }
            write_close_locked(ce);
        }
        close_info_ = CloseInfo{};
        err_ = std::move(e);
        ended_pending_ = true;
        notify();
    }

    void close_locked(std::uint64_t code, std::string_view reason) {
        ngtcp2_connection_close_error ce;
        ngtcp2_connection_close_error_default(&ce);
        ngtcp2_connection_close_error_set_application_error(
            &ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        if (!ended_) write_close_locked(ce);
        close_info_ = CloseInfo{false, true, code, std::string(reason)};
        err_ = conn_error("connection closed locally");
        ended_pending_ = true;
        notify();
        post_end();
    }

    void write_close_locked(const ngtcp2_connection_close_error& ce) {
        if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
        std::vector<std::uint8_t> pkt(NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt.data(), pkt.size(), &ce, now_ts());
        if (n > 0) {
            // Sent by end_io_locked on the strand, where the socket lives, just before it closes.
            pkt.resize(static_cast<std::size_t>(n));
            close_pkt_ = std::move(pkt);
        }
    }

    void post_end() {
        asio::post(strand_, [self = shared_from_this()] {
            std::lock_guard lk(self->mu_);
            self->end_io_locked();
        });
    }

    // The idle time-out in effect (ns; 0: none): ours until the handshake completes, then the smaller
    // of ours and the peer's where both are set.
    std::uint64_t idle_timeout_ns_locked() const {
        auto idle = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(opt_.idle_timeout).count());
        if (!handshake_done_) return idle;
        if (auto* rp = ngtcp2_conn_get_remote_transport_params(conn_); rp && rp->max_idle_timeout) {
            idle = idle ? std::min<std::uint64_t>(idle, rp->max_idle_timeout) : rp->max_idle_timeout;
        }
        return idle;
    }

    // When a peer that has sent nothing since its last packet counts as gone: the idle time-out after
    // that packet, never less than three PTOs. The library's own idle timer restarts also at the first
    // ack-eliciting packet we send after one came (our keep-alive PING is one), so on its own it
    // notices a dead peer up to a third of the time-out late.
    ngtcp2_tstamp silence_deadline_locked() const {
        const std::uint64_t idle = idle_timeout_ns_locked();
        if (idle == 0) return UINT64_MAX;
        return last_peer_packet_ + std::max<std::uint64_t>(idle, 3 * ngtcp2_conn_get_pto(conn_));
    }

    // After reading, on a kick or at the timer: write what is due, tell the owners what changed, and
    // move the expiry timer only when it must fire earlier than it is set to (a later expiry is met
    // by the early firing, which re-arms): no timer operation for most turns. The timer serves the
    // library's expiry and the peer's silence alike.
    void after_io_locked(bool rearm = false) {
        if (ended_pending_) {
            end_io_locked();
            return;
        }
        if (!conn_ || ended_) {
            flush_notify_locked();
            return;
        }
        if (packets_read_) {
            packets_read_ = false;
            probe_unacknowledged_locked();
        }
        write_loop_locked();
        if (ended_pending_) {
            end_io_locked();
            return;
        }
        flush_notify_locked();
        const auto want = to_time_point(std::min(ngtcp2_conn_get_expiry(conn_), silence_deadline_locked()));
        if (rearm || want < timer_.expiry()) timer_.expires_at(want);
    }

    // After reading: a peer's request to stop sending may have come for a stream that holds data of
    // ours. Its writer may wait for room with every byte already sent; the write loop would never
    // try the stream again, so only this notices. Streams with nothing unacknowledged are asked at
    // their next write.
    void probe_unacknowledged_locked() {
        for (auto& [id, st] : streams_) {
            if (st->written > st->base) probe_peer_stop_locked(*st);
        }
    }

    StreamState* next_sendable() {
        if (streams_.empty()) return nullptr;
        auto it = streams_.upper_bound(rr_cursor_);
        for (std::size_t i = 0; i < streams_.size(); ++i, ++it) {
            if (it == streams_.end()) it = streams_.begin();
            StreamState* s = it->second.get();
            if (!s->blocked && s->has_pending_send()) {
                rr_cursor_ = it->first;
                return s;
            }
        }
        return nullptr;
    }

    // Writes up to one send quantum of packets (the library's pacing spaces the quanta: its next send
    // time is part of the expiry). Packets leave in runs of one size, one system call per run: each
    // later packet of a run is built no larger than the first, and a shorter one ends the run.
    void write_loop_locked() {
        if (!send_fn_) return;
        credit_unsent_ = 0;  // whatever credit is due goes out in this turn
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_tstamp ts = now_ts();
        const std::size_t max_packets = std::clamp<std::size_t>(
            ngtcp2_conn_get_send_quantum(conn_) / NGTCP2_MAX_UDP_PAYLOAD_SIZE, 1, kPacketsPerTurn);
        std::uint8_t* const base = txbuf_.data();
        std::size_t run_len = 0, run_seg = 0, run_count = 0, packets = 0;
        bool paced = false;  // the turn carried stream data or datagrams, not only acknowledgements
        auto flush = [&] {
            if (run_len) send_fn_(base, run_len, run_seg);
            run_len = run_seg = run_count = 0;
        };
        while (packets < max_packets) {
            std::uint8_t* const dest = base + run_len;
            const std::size_t destlen = run_count ? run_seg : kMaxPacket;
            StreamState* s = next_sendable();
            ngtcp2_ssize n = 0;
            if (!s && !out_dgrams_.empty() && handshake_done_) {
                int accepted = 0;
                const auto& d = out_dgrams_.front();
                ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
                n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, dest, destlen, &accepted,
                                                NGTCP2_WRITE_DATAGRAM_FLAG_MORE, ++dgram_id_, &v, 1, ts);
                if (accepted) {
                    out_dgrams_.pop();
                    paced = true;
                }
                if (n == NGTCP2_ERR_WRITE_MORE) continue;
                if (n < 0) {
                    if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
                        if (!accepted && !out_dgrams_.empty()) out_dgrams_.pop();  // one the peer can never take
                        continue;
                    }
                    flush();
                    fail_locked(conn_error(fmt::format("QUIC error: {}", ngtcp2_strerror(static_cast<int>(n)))), true,
                                static_cast<int>(n));
                    return;
                }
            } else {
                std::array<ngtcp2_vec, 16> vecs;
                std::size_t vcnt = 0;
                std::uint64_t total = 0;
                std::int64_t sid = -1;
                std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
                if (s) {
                    sid = s->id;
                    std::uint64_t off = s->base;
                    for (auto& b : s->blocks) {
                        if (vcnt == vecs.size()) break;
                        const std::uint64_t end = off + b->len;
                        if (end > s->sent) {
                            const std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
                            vecs[vcnt++] = ngtcp2_vec{b->data.data() + skip, b->len - skip};
                            total += b->len - skip;
                        }
                        off = end;
                    }
                    if (s->fin_queued && s->sent + total == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                }
                ngtcp2_ssize ndatalen = -1;
                n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, destlen, &ndatalen, flags, sid,
                                              vcnt ? vecs.data() : nullptr, vcnt, ts);
                if (n < 0) {
                    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                        n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                        // A send side shut that we did not shut: the peer asked us to stop sending.
                        if (s && n == NGTCP2_ERR_STREAM_SHUT_WR && !s->shut_here) stopped_by_peer(*s);
                        if (s) s->blocked = true;
                        continue;
                    }
                    if (n == NGTCP2_ERR_WRITE_MORE) {
                        paced |= account(s, ndatalen, flags, total);
                        continue;
                    }
                    flush();
                    fail_locked(conn_error(fmt::format("QUIC error: {}", ngtcp2_strerror(static_cast<int>(n)))), true,
                                static_cast<int>(n));
                    return;
                }
                paced |= account(s, ndatalen, flags, total);
            }
            if (n == 0) {
                if (run_count == 0) break;  // nothing more now (or held by congestion control or pacing)
                flush();                    // the next packet may need more room than this run's size
                continue;
            }
            if (run_count == 0) run_seg = static_cast<std::size_t>(n);
            run_len += static_cast<std::size_t>(n);
            ++run_count;
            ++packets;
            if (static_cast<std::size_t>(n) < run_seg || run_count == kMaxGsoSegments) flush();
        }
        flush();
        // Pacing spaces data; a turn of acknowledgements alone would only move the expiry timer.
        if (paced) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        for (auto& [id, st] : streams_) st->blocked = false;
    }

    // True when stream data (or a FIN) went into the packet.
    static bool account(StreamState* s, ngtcp2_ssize ndatalen, std::uint32_t flags, std::uint64_t total) {
        if (!s || ndatalen < 0) return false;
        s->sent += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == total) s->fin_sent = true;
        return true;
    }

    void end_io_locked() {
        if (ended_) return;
        ended_ = true;
        ended_pending_ = false;
        if (!err_) err_ = conn_error("connection ended");
        if (!close_pkt_.empty() && send_fn_) send_fn_(close_pkt_.data(), close_pkt_.size(), close_pkt_.size());
        close_pkt_.clear();
        boost::system::error_code ec;
        timer_.cancel();
        if (socket_) socket_->close(ec);
        if (on_end_) {
            auto f = std::move(on_end_);
            on_end_ = nullptr;
            f();
        }
        notify();
        flush_notify_locked();
    }

    // Waits until the socket is readable, then reads what is waiting in a few batched calls and
    // answers all of it with one write turn.
    static asio::awaitable<void> client_recv_loop(std::shared_ptr<Core> self) {
        const int fd = self->socket_->native_handle();
        for (;;) {
            auto [ec] = co_await self->socket_->async_wait(asio::socket_base::wait_read,
                                                            asio::as_tuple(asio::use_awaitable));
            std::lock_guard lk(self->mu_);
            if (self->ended_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            for (int i = 0; i < kRecvCallsPerTurn && !self->ended_ && !self->err_; ++i) {
                const int got = self->receiver_->receive(
                    fd, [&](const std::uint8_t* p, std::size_t n, const sockaddr*, socklen_t) { self->read_packet_locked(p, n); });
                if (got < kRecvMessages) break;  // drained
            }
            self->after_io_locked();
        }
    }

    static asio::awaitable<void> timer_loop(std::shared_ptr<Core> self) {
        for (;;) {
            auto [ec] = co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            std::lock_guard lk(self->mu_);
            if (self->ended_) co_return;
            if (ec) continue;  // moved earlier: wait for the new time
            if (!self->conn_) co_return;
            if (now_ts() >= self->silence_deadline_locked()) {
                // Silent and told like the library's own idle close, which can only come later.
                self->fail_locked(conn_error("connection lost: timed out"), false);
            } else if (Clock::now() >= to_time_point(ngtcp2_conn_get_expiry(self->conn_))) {
                int rv = ngtcp2_conn_handle_expiry(self->conn_, now_ts());
                if (rv == NGTCP2_ERR_IDLE_CLOSE) {
                    self->fail_locked(conn_error("connection lost: timed out"), false);
                } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
                    self->fail_locked(conn_error("handshake timed out"), false);
                } else if (rv != 0) {
                    self->fail_locked(conn_error(fmt::format("QUIC error: {}", ngtcp2_strerror(rv))), true, rv);
                }
            }
            self->after_io_locked(true);
            if (!self->ended_ && self->timer_.expiry() <= Clock::now()) {
                // Nothing due: avoid spinning on a stale expiry.
                self->timer_.expires_after(std::chrono::milliseconds(1));
            }
        }
    }

    Role role_;
    asio::strand<asio::any_io_executor> strand_;
    TransportOptions opt_;
    asio::steady_timer timer_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t cred_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    ngtcp2_path_storage path_{};
    asio::ip::udp::endpoint local_, remote_;
    std::optional<asio::ip::udp::socket> socket_;
    std::unique_ptr<UdpReceiver> receiver_;  // client only (a server's endpoint reads for all its connections)
    UdpSender sender_;
    std::vector<std::uint8_t> txbuf_ = std::vector<std::uint8_t>(kMaxGsoSegments * kMaxPacket);
    SendFn send_fn_;
    std::function<void()> on_end_;
    std::atomic<bool> kick_pending_{false};

    runtime::WatchSender<std::uint64_t> notify_tx_;
    std::atomic<std::uint64_t> counter_{0};

    std::string alpn_;
    std::string server_name_;
    std::string pending_failure_;
    std::vector<std::uint8_t> close_pkt_;
    bool handshake_done_ = false;
    // When the library last took a packet that decrypted: the peer's idle time-out counts from here.
    // Until one comes, from the connection's start.
    ngtcp2_tstamp last_peer_packet_ = now_ts();
    bool ended_ = false;
    bool ended_pending_ = false;
    std::optional<QuicError> err_;
    std::optional<CloseInfo> close_info_;
    std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::int64_t rr_cursor_ = -1;
    std::deque<std::shared_ptr<StreamState>> incoming_uni_, incoming_bidi_;
    std::atomic<std::size_t> incoming_uni_count_{0};
    // The user data of incoming unidirectional streams that the owner has let go while the library
    // still keeps them: what still comes on them is credited and dropped, and they give no credit again.
    StreamState let_go_ = [] {
        StreamState s;
        s.released = s.closed = s.credit_returned = true;
        return s;
    }();
    bool notify_pending_ = false;
    bool packets_read_ = false;  // since the last turn's probe of streams for a peer's stop
    std::uint64_t credit_unsent_ = 0;  // stream credit returned since the last write turn
    std::vector<std::unique_ptr<SendBlock>> free_blocks_;
    std::vector<std::uint8_t> staged_bytes_;  // datagrams of the packet being read
    std::vector<std::size_t> staged_lens_;
    std::mutex dgram_mu_;  // after mu_ when both are taken
    DatagramQueue dgrams_;  // guarded by dgram_mu_
    DatagramQueue out_dgrams_;
    std::uint64_t dgram_id_ = 0;

    friend class Stream;
    friend class Connection;
};

// ---- waiting --------------------------------------------------------------------------------------

namespace {

// Tests `attempt` (under the core's lock) at every event of the connection until it gives an answer,
// the Wait's stop test holds, or its deadline passes. Most calls have their answer at once (a relay's
// reads and writes while data flows): only a call that has to wait subscribes to the events, and the
// new subscription has seen them all up to its own test.
template <class T, class F>
asio::awaitable<QuicResult<T>> wait_on(Core& core, const Wait& wait, F attempt) {
    if (wait.stop && wait.stop()) co_return Err{QuicError{ErrorKind::Stopped, "stopped"}};
    {
        std::lock_guard lk(core.mu_);
        std::optional<QuicResult<T>> r = attempt();
        if (r) co_return std::move(*r);
    }
    auto rx = core.events();
    for (;;) {
        if (wait.stop && wait.stop()) co_return Err{QuicError{ErrorKind::Stopped, "stopped"}};
        {
            std::lock_guard lk(core.mu_);
            std::optional<QuicResult<T>> r = attempt();
            if (r) co_return std::move(*r);
        }
        if (wait.deadline) {
            auto now = Clock::now();
            if (now >= *wait.deadline) co_return Err{QuicError{ErrorKind::TimedOut, "timed out"}};
            auto changed = co_await rx.changed_for(*wait.deadline - now);
            if (!changed) continue;  // the deadline is tested on the next turn
        } else {
            co_await rx.changed();
        }
    }
}

}  // namespace

// ---- Stream ---------------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> st) : core_(std::move(core)), st_(std::move(st)) {}
Stream::Stream(Stream&& o) noexcept = default;
Stream& Stream::operator=(Stream&& o) noexcept {
    if (this != &o) {
        release();
        core_ = std::move(o.core_);
        st_ = std::move(o.st_);
    }
    return *this;
}
Stream::~Stream() { release(); }

std::int64_t Stream::id() const noexcept { return st_ ? st_->id : -1; }
std::uint64_t Stream::datagrams_before() const noexcept { return st_ ? st_->datagrams_before : 0; }

void Stream::release() {
    if (core_ && st_) core_->release_stream(*st_);
}

asio::awaitable<QuicResult<std::size_t>> Stream::read_some(std::span<std::uint8_t> out, Wait wait) {
    if (!st_) co_return Err{QuicError{ErrorKind::Local, "no stream"}};
    if (out.empty()) co_return std::size_t{0};
    Core& core = *core_;
    StreamState& s = *st_;
    std::size_t got = 0;
    bool kick = false;
    auto r = co_await wait_on<std::size_t>(core, wait, [&]() -> std::optional<QuicResult<std::size_t>> {
        if (s.released) return QuicResult<std::size_t>(Err{QuicError{ErrorKind::Local, "stream released"}});
        if (s.unread() > 0) {
            got = std::min(out.size(), s.unread());
            std::memcpy(out.data(), s.rbuf.data() + s.rpos, got);
            s.rpos += got;
            core.consumed_locked(s, got);
            // The credit goes out with the next turn; one of its own only when it has grown large
            // or the reader is about to wait for more (a peer may be waiting for this very credit).
            kick = s.unread() == 0 || core.credit_due_locked();
            return QuicResult<std::size_t>(got);
        }
        if (s.reset_received)
            return QuicResult<std::size_t>(
                Err{QuicError{ErrorKind::Reset, fmt::format("stream reset by peer (code {})", s.reset_code)}});
        if (s.fin_received) return QuicResult<std::size_t>(Err{QuicError{ErrorKind::Finished, "stream finished early"}});
        if (auto e = core.err_locked()) return QuicResult<std::size_t>(Err{*e});
        return std::nullopt;
    });
    if (kick) core.kick();
    co_return r;
}

Stream::Received Stream::received() const {
    if (!st_) return Received{0, false};
    std::lock_guard lk(core_->mu_);
    const StreamState& s = *st_;
    const bool more = !s.released && !s.fin_received && !s.reset_received && !core_->err_locked();
    return Received{s.released ? 0 : s.unread(), more};
}

bool Stream::try_read_exact(std::span<std::uint8_t> out) {
    if (!st_) return false;
    Core& core = *core_;
    StreamState& s = *st_;
    bool kick = false;
    {
        std::lock_guard lk(core.mu_);
        if (s.released || s.unread() < out.size()) return false;
        if (out.empty()) return true;
        std::memcpy(out.data(), s.rbuf.data() + s.rpos, out.size());
        s.rpos += out.size();
        core.consumed_locked(s, out.size());
        kick = s.unread() == 0 || core.credit_due_locked();  // as in read_some
    }
    if (kick) core.kick();
    return true;
}

asio::awaitable<QuicResult<void>> Stream::read_exact(std::span<std::uint8_t> out, Wait wait) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto r = co_await read_some(out.subspan(done), wait);
        if (!r) co_return Err{std::move(r).error()};
        done += *r;
    }
    co_return QuicResult<void>{};
}

asio::awaitable<QuicResult<void>> Stream::write_all(std::span<const std::uint8_t> data, Wait wait) {
    if (!st_) co_return Err{QuicError{ErrorKind::Local, "no stream"}};
    Core& core = *core_;
    StreamState& s = *st_;
    const std::size_t bound = core.options().stream_send_buffer;
    std::size_t done = 0;
    while (done < data.size()) {
        auto r = co_await wait_on<std::size_t>(core, wait, [&]() -> std::optional<QuicResult<std::size_t>> {
            if (auto e = core.err_locked()) return QuicResult<std::size_t>(Err{*e});
            // Asked before taking any byte: one taken after the peer's stop would be lost unseen.
            core.probe_peer_stop_locked(s);
            if (s.shut_here) return QuicResult<std::size_t>(Err{QuicError{ErrorKind::Local, "stream reset locally"}});
            if (s.send_stopped || s.closed)
                return QuicResult<std::size_t>(Err{QuicError{ErrorKind::Reset, "stream stopped by peer"}});
            if (s.fin_queued) return QuicResult<std::size_t>(Err{QuicError{ErrorKind::Local, "stream already finished"}});
            const std::uint64_t unacked = s.written - s.base;
            if (unacked >= bound) return std::nullopt;
            const std::size_t n = std::min<std::size_t>(data.size() - done, bound - static_cast<std::size_t>(unacked));
            for (std::size_t copied = 0; copied < n;) {
                if (s.blocks.empty() || s.blocks.back()->len == kSendBlock) s.blocks.push_back(core.take_block());
                SendBlock& b = *s.blocks.back();
                const std::size_t k = std::min(n - copied, kSendBlock - b.len);
                std::memcpy(b.data.data() + b.len, data.data() + done + copied, k);
                b.len += k;
                copied += k;
            }
            s.written += n;
            return QuicResult<std::size_t>(n);
        });
        if (!r) co_return Err{std::move(r).error()};
        done += *r;
        core.kick();
    }
    co_return QuicResult<void>{};
}

QuicResult<void> Stream::finish() {
    if (!st_) return Err{QuicError{ErrorKind::Local, "no stream"}};
    {
        std::lock_guard lk(core_->mu_);
        if (auto e = core_->err_locked()) return Err{*e};
        st_->fin_queued = true;
    }
    core_->kick();
    return {};
}

void Stream::reset(std::uint64_t code) {
    if (core_ && st_) core_->reset_stream(*st_, code);
}

void Stream::stop_reading(std::uint64_t code) {
    if (core_ && st_) core_->stop_reading_stream(*st_, code);
}

// ---- Connection -----------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        if (core_) core_->release();
        core_ = std::move(o.core_);
    }
    return *this;
}
Connection::~Connection() {
    if (core_) core_->release();
}

namespace {
QuicResult<void> to_void(QuicResult<bool> r) {
    if (!r) return Err{std::move(r).error()};
    return {};
}
}  // namespace

asio::awaitable<QuicResult<void>> Connection::handshake(Wait wait) {
    Core& core = *core_;
    auto r = co_await wait_on<bool>(core, wait, [&]() -> std::optional<QuicResult<bool>> {
        if (auto e = core.err_locked()) return QuicResult<bool>(Err{*e});
        if (core.handshake_done_locked()) return QuicResult<bool>(true);
        return std::nullopt;
    });
    co_return to_void(std::move(r));
}

bool Connection::handshake_done() const {
    std::lock_guard lk(core_->mu_);
    return core_->handshake_done_locked();
}

namespace {
asio::awaitable<QuicResult<Stream>> open_stream(const std::shared_ptr<Core>& core, bool bidi, const Wait& wait) {
    std::shared_ptr<StreamState> st;
    auto r = co_await wait_on<bool>(*core, wait, [&]() -> std::optional<QuicResult<bool>> {
        bool blocked = false;
        auto o = core->try_open_locked(bidi, blocked);
        if (o) {
            st = std::move(o.value());
            return QuicResult<bool>(true);
        }
        if (blocked) return std::nullopt;  // wait for the handshake or for the peer's stream credit
        return QuicResult<bool>(Err{std::move(o).error()});
    });
    if (!r) co_return Err{std::move(r).error()};
    co_return Stream(core, std::move(st));
}
}  // namespace

asio::awaitable<QuicResult<Stream>> Connection::open_bidi(Wait wait) { return open_stream(core_, true, wait); }
asio::awaitable<QuicResult<Stream>> Connection::open_uni(Wait wait) { return open_stream(core_, false, wait); }

std::optional<std::vector<std::uint8_t>> Connection::try_recv_datagram() {
    std::vector<std::uint8_t> d;
    if (!core_->pop_datagram(d)) return std::nullopt;
    return d;
}

bool Connection::try_recv_datagram(std::vector<std::uint8_t>& into) { return core_->pop_datagram(into); }

std::size_t Connection::try_recv_datagrams(std::vector<std::vector<std::uint8_t>>& into, std::size_t max,
                                           std::uint64_t* first_number) {
    return core_->pop_datagrams(into, max, first_number);
}

std::optional<Stream> Connection::try_accept_uni() {
    // Most calls find none: they need not wait for the driver's turn to learn it.
    if (!core_->incoming_uni_waiting()) return std::nullopt;
    std::lock_guard lk(core_->mu_);
    auto s = core_->pop_incoming_locked(false);
    if (!s) return std::nullopt;
    return Stream(core_, std::move(*s));
}

std::optional<Stream> Connection::try_accept_bidi() {
    std::lock_guard lk(core_->mu_);
    auto s = core_->pop_incoming_locked(true);
    if (!s) return std::nullopt;
    return Stream(core_, std::move(*s));
}

asio::awaitable<QuicResult<Stream>> Connection::accept_bidi(Wait wait) {
    std::shared_ptr<StreamState> st;
    Core& core = *core_;
    auto r = co_await wait_on<bool>(core, wait, [&]() -> std::optional<QuicResult<bool>> {
        if (auto s = core.pop_incoming_locked(true)) {
            st = std::move(*s);
            return QuicResult<bool>(true);
        }
        if (auto e = core.err_locked()) return QuicResult<bool>(Err{*e});
        return std::nullopt;
    });
    if (!r) co_return Err{std::move(r).error()};
    co_return Stream(core_, std::move(st));
}

asio::awaitable<QuicResult<std::vector<std::uint8_t>>> Connection::recv_datagram(Wait wait) {
    Core& core = *core_;
    co_return co_await wait_on<std::vector<std::uint8_t>>(
        core, wait, [&]() -> std::optional<QuicResult<std::vector<std::uint8_t>>> {
            std::vector<std::uint8_t> d;
            if (core.pop_datagram(d)) return QuicResult<std::vector<std::uint8_t>>(std::move(d));
            if (auto e = core.err_locked()) return QuicResult<std::vector<std::uint8_t>>(Err{*e});
            return std::nullopt;
        });
}

bool Connection::send_datagram(std::span<const std::uint8_t> data) {
    const std::span<const std::uint8_t> one[] = {data};
    return core_->queue_datagrams(one) == 1;
}

std::size_t Connection::send_datagrams(std::span<const std::span<const std::uint8_t>> all) {
    return core_->queue_datagrams(all);
}

std::optional<QuicError> Connection::error() const {
    std::lock_guard lk(core_->mu_);
    return core_->err_locked();
}

std::optional<CloseInfo> Connection::close_info() const {
    std::lock_guard lk(core_->mu_);
    return core_->close_info_locked();
}

std::uint64_t Connection::datagram_drops() const { return core_->drops(); }

bool Connection::datagrams_unsent() const { return core_->datagrams_unsent(); }

runtime::WatchReceiver<std::uint64_t> Connection::events() const { return core_->events(); }
void Connection::wake() { core_->wake(); }
std::function<void()> Connection::waker() const {
    return [core = core_] { core->wake(); };
}
void Connection::close(std::uint64_t code, std::string_view reason) { core_->close(code, reason); }
asio::ip::udp::endpoint Connection::remote_endpoint() const { return core_->remote(); }
std::string Connection::alpn() const {
    std::lock_guard lk(core_->mu_);
    return core_->alpn_locked();
}

// ---- client ---------------------------------------------------------------------------------------

QuicResult<Connection> connect(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& target,
                               const ClientTls& tls, const TransportOptions& options) {
    auto strand = asio::make_strand(ex);
    asio::ip::udp::socket socket(strand);
    boost::system::error_code ec;
    // The wildcard of the target's own family, so IPv6 targets are reachable too.
    socket.open(target.protocol(), ec);
    if (!ec) socket.bind(asio::ip::udp::endpoint(target.protocol(), 0), ec);
    // Connected, so the local address of the path is known and only the target's packets arrive.
    if (!ec) socket.connect(target, ec);
    if (ec) return Err{QuicError{ErrorKind::Local, ec.message()}};
    auto local = socket.local_endpoint(ec);
    if (ec) return Err{QuicError{ErrorKind::Local, ec.message()}};
    auto core = std::make_shared<Core>(Core::Role::Client, strand, options);
    if (auto r = core->init_client(local, target, tls); !r) return Err{std::move(r).error()};
    core->start_client_io(std::move(socket));
    return Connection(std::move(core));
}

// ---- server ---------------------------------------------------------------------------------------

struct ServerEndpoint::Impl : std::enable_shared_from_this<ServerEndpoint::Impl> {
    Impl(asio::strand<asio::any_io_executor> s, ServerEndpoint::Options o, ServerEndpoint::OnConnection cb)
        : strand(std::move(s)), socket(strand), options(std::move(o)), on_connection(std::move(cb)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint local;
    ServerEndpoint::Options options;
    ServerEndpoint::OnConnection on_connection;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<Core>> conns;  // by the client's address
    bool stopped = false;

    UdpReceiver receiver;
    UdpSender sender;
    std::vector<std::shared_ptr<Core>> touched;  // connections that read packets in this turn

    // Reads what is waiting in batched calls, hands each packet to its connection, then lets every
    // connection that read something write once.
    static asio::awaitable<void> recv_loop(std::shared_ptr<Impl> self) {
        const int fd = self->socket.native_handle();
        for (;;) {
            auto [ec] = co_await self->socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
            if (self->stopped) co_return;
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            for (int i = 0; i < kRecvCallsPerTurn && !self->stopped; ++i) {
                const int got = self->receiver.receive(fd, [&](const std::uint8_t* p, std::size_t n, const sockaddr* from,
                                                               socklen_t from_len) {
                    if (self->options.drop_incoming && self->options.drop_incoming()) return;
                    asio::ip::udp::endpoint ep;
                    if (from_len > ep.capacity()) return;
                    std::memcpy(ep.data(), from, from_len);
                    ep.resize(from_len);
                    self->dispatch(ep, p, n);
                });
                if (got < kRecvMessages) break;
            }
            std::vector<std::shared_ptr<Core>> turn;
            turn.swap(self->touched);
            for (auto& c : turn) c->after_packets();
        }
    }

    void dispatch(const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t n) {
        if (auto it = conns.find(from); it != conns.end()) {
            it->second->on_packet(data, n);
            note(it->second);
            return;
        }
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, n) != 0) return;
        auto core = std::make_shared<Core>(Core::Role::Server, strand, options.transport);
        if (!core->init_server(local, from, hd, options.tls)) return;
        std::weak_ptr<Impl> weak = shared_from_this();
        core->start_server_io(
            [weak, from](const std::uint8_t* p, std::size_t len, std::size_t segment) {
                if (auto self = weak.lock()) {
                    if (self->stopped) return;
                    self->sender.send(self->socket.native_handle(), reinterpret_cast<const sockaddr*>(from.data()),
                                      static_cast<socklen_t>(from.size()), p, len, segment);
                }
            },
            [weak, from] {
                if (auto self = weak.lock()) {
                    asio::post(self->strand, [self, from] { self->conns.erase(from); });
                }
            });
        conns[from] = core;
        core->on_packet(data, n);
        note(core);
        if (on_connection) on_connection(Connection(core));
    }

    void note(const std::shared_ptr<Core>& c) {
        if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
    }
};

ServerEndpoint::ServerEndpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

QuicResult<std::shared_ptr<ServerEndpoint>> ServerEndpoint::start(const asio::any_io_executor& ex,
                                                                  const asio::ip::udp::endpoint& local,
                                                                  Options options, OnConnection on_connection) {
    auto impl = std::make_shared<Impl>(asio::make_strand(ex), std::move(options), std::move(on_connection));
    boost::system::error_code ec;
    impl->socket.open(local.protocol(), ec);
    if (!ec) tune_udp_socket(impl->socket.native_handle());
    if (!ec) impl->socket.bind(local, ec);
    if (!ec) impl->local = impl->socket.local_endpoint(ec);
    if (ec) return Err{QuicError{ErrorKind::Local, ec.message()}};
    asio::co_spawn(impl->strand, Impl::recv_loop(impl), asio::detached);
    return std::make_shared<ServerEndpoint>(std::move(impl));
}

ServerEndpoint::~ServerEndpoint() { stop(); }

asio::ip::udp::endpoint ServerEndpoint::local_endpoint() const { return impl_->local; }

void ServerEndpoint::stop() {
    auto impl = impl_;
    asio::post(impl->strand, [impl] {
        if (impl->stopped) return;
        impl->stopped = true;
        boost::system::error_code ec;
        impl->socket.close(ec);
        impl->conns.clear();
    });
}

}  // namespace varnel::depthwatch::quic
