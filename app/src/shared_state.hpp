#pragma once
// The one application state that every command and background task shares. Each part sits behind
// its own fair asynchronous mutex (held across co_await if need be, and lockable from blocking
// threads with lock_blocking()), so a command locks only what it uses. depth_dirty is a plain atomic
// flag, and l2_api_key and feed_screen guard themselves with a short lock of their own that is never
// held across a co_await, so they stand outside the order below.
//
// ---------------------------------------------------------------------------------------------------
// LOCK ORDER. Whoever holds a part and then takes another (or waits for a task that may take one) must
// go down this list, never up. Parts on one line are never held together. Hold as few as possible, one
// at a time wherever that works, and never hold a part across a blocking broker call.
//
//   0. session_lock                         held for a whole connect_broker, disconnect_broker or
//                                           switch_account, so those three run one at a time
//   1. l2_connect_lock                      held for a whole market-data feed start
//   2. stream_task                          held while waiting for the broker event pump to end
//   3. depth_task, trades_task, rt_volume_task, company_info_task, depth_status_task, luld_task,
//      feed_trouble_task                    each held while waiting for its aborted forwarder (the
//                                           feed stop takes the handles out and waits for all at once)
//   4. l2_symbol
//   5. config                               held across a file write and the broker tunnel start
//   6. broker_connected
//   7. stop_stream
//   8. broker
//   9. broker_tunnel_shutdown_tx
//  10. trading_state
//  11. order_logger_tx
//  12. feed_shutdown_tx, forwarders_shutdown_tx
//  13. depth_cmd_tx, ibkr_client
//  14. l2_connected, luld_connected, company_info, depth_rows
//  15. depth_book, l2_stats
//  16. total_volume
//  17. vwap_notional
//  18. vwap_volume
//  19. vwap
//
// The rank of each part is lock_rank(); the pairs that commands and tasks take together are
// checked against it at compile time below. Waiting for a task while holding a part counts as
// taking every part that task may lock: the pump and the forwarders therefore must never lock
// stream_task or a handle slot.
// ---------------------------------------------------------------------------------------------------
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/src/app_config.hpp"
#include "app/src/command.hpp"
#include "app/src/depth_book.hpp"
#include "app/src/depth_stats.hpp"
#include "app/src/order_journal_message.hpp"
#include "core/src/broker.hpp"
#include "core/src/model/app_state.hpp"
#include "depthwatch/src/ibkr.hpp"
#include "runtime/src/async_mutex.hpp"
#include "runtime/src/channel.hpp"
#include "runtime/src/task.hpp"
#include "runtime/src/watch.hpp"

namespace varnel::app {

template <class T>
using Locked = runtime::AsyncMutex<T>;

// One read, write or take-out of a part under its own lock, each a statement of its own so that no
// guard lives on as a temporary of a larger expression.
template <class T>
boost::asio::awaitable<T> read_part(Locked<T>& part) {
    auto g = co_await part.lock();
    co_return *g;
}
template <class T, class V>
boost::asio::awaitable<void> write_part(Locked<T>& part, V value) {
    auto g = co_await part.lock();
    *g = std::move(value);
}
// The value is handed out and the part left empty (T{}); the old value ends outside the lock.
template <class T>
boost::asio::awaitable<T> take_part(Locked<T>& part) {
    auto g = co_await part.lock();
    co_return std::exchange(*g, T{});
}

// The depth service's API key as a feed start last read it from the credential store, so that a
// symbol change does not go to the store (a D-Bus call, made on the blocking pool) every time. Only a
// key that was found is kept. Storing a key through the settings forgets it, and a read that began
// before that forget is not kept (the generation tells). The copy is wiped when it goes. The key is a
// secret: nothing here logs or shows it.
class ApiKeyCache {
public:
    struct Snapshot {
        std::optional<std::string> key;
        std::uint64_t generation = 0;  // hand back to keep() with the key read after this look
    };
    ApiKeyCache() = default;
    ApiKeyCache(const ApiKeyCache&) = delete;
    ApiKeyCache& operator=(const ApiKeyCache&) = delete;
    ~ApiKeyCache();

    Snapshot get() const;
    // Keeps `key` unless the cache was forgotten since the look that gave `generation`.
    void keep(std::string key, std::uint64_t generation);
    void forget();

private:
    void wipe_locked() noexcept;
    mutable std::mutex mu_;
    std::optional<std::string> key_;
    std::uint64_t generation_ = 0;
};

// One depth-row count sent to a running depth-service feed.
using DepthCommand = std::int32_t;

// What the page was last told of the running feed: the level in effect ("l2" after a Level-2 start or
// depth on, "l1" after a Level-1 start or depth off) and whether the feed has lost its source. Each
// change is announced under the same short lock, and a ladder snapshot goes out under it only while the
// feed is not in trouble. So a feed status, a depth toggle and a ladder reach the page in the order they
// happened: no ladder follows the status that reported a drop, and no status names a level the user has
// left. The lock is never held across a co_await; the announcements only hand their event to the shell.
class FeedScreen {
public:
    // A feed announces itself: its level, no trouble yet.
    template <class Announce>
    void start(std::string_view level, Announce&& announce) {
        std::lock_guard lk(mu_);
        level_ = level;
        troubled_ = false;
        announce();
    }
    // Depth switched off or on.
    template <class Announce>
    void set_level(std::string_view level, Announce&& announce) {
        std::lock_guard lk(mu_);
        level_ = level;
        announce();
    }
    // The feed's trouble began, changed or healed; `announce` gets the level in effect.
    template <class Announce>
    void set_trouble(bool troubled, Announce&& announce) {
        std::lock_guard lk(mu_);
        troubled_ = troubled;
        announce(std::as_const(level_));
    }
    bool troubled() {
        std::lock_guard lk(mu_);
        return troubled_;
    }
    // Runs `emit` unless the feed is in trouble; whether it ran.
    template <class Emit>
    bool unless_troubled(Emit&& emit) {
        std::lock_guard lk(mu_);
        if (troubled_) return false;
        emit();
        return true;
    }

private:
    std::mutex mu_;
    std::string level_ = "l2";
    bool troubled_ = false;
};

struct SharedState {
    explicit SharedState(Varnel2Config loaded);
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // ---- broker session (trading commands and the broker event pump) ----
    Locked<void> session_lock;
    // Counts published sessions. A pump serves only the session it was started for: once this moves
    // on, it neither applies, journals nor emits, and leaves the later session's parts alone.
    std::atomic<std::uint64_t> broker_session{0};
    // Sessions in a row whose event pump failed (an exception while applying or emitting an event);
    // back to 0 when a session applies an event, when a session's pump ends otherwise, and when the
    // user disconnects.
    std::atomic<int> pump_failures{0};
    Locked<bool> broker_connected{false};
    Locked<bool> stop_stream{false};
    Locked<std::optional<runtime::TaskHandle<void>>> stream_task;
    Locked<std::optional<core::BrokerPtr>> broker;
    Locked<std::optional<runtime::WatchSender<bool>>> broker_tunnel_shutdown_tx;
    Locked<std::optional<core::AppState>> trading_state;
    Locked<std::optional<runtime::ChannelSender<JournalMessage>>> order_logger_tx;

    // ---- configuration: the only copy in memory once start-up moved it in ----
    Locked<Varnel2Config> config;

    // ---- market data ----
    Locked<std::optional<std::string>> l2_symbol;
    Locked<bool> l2_connected{false};
    Locked<bool> luld_connected{false};
    Locked<std::optional<std::string>> company_info;
    Locked<std::uint64_t> depth_rows;
    Locked<double> total_volume{0.0};
    Locked<double> vwap{0.0};
    Locked<double> vwap_notional{0.0};
    Locked<double> vwap_volume{0.0};
    Locked<DepthAnalyzer> l2_stats;
    Locked<DepthBook> depth_book;
    Locked<std::optional<runtime::WatchSender<bool>>> feed_shutdown_tx;
    Locked<std::optional<runtime::WatchSender<bool>>> forwarders_shutdown_tx;
    Locked<std::optional<runtime::TaskHandle<void>>> depth_task;
    Locked<std::optional<runtime::TaskHandle<void>>> trades_task;
    Locked<std::optional<runtime::TaskHandle<void>>> rt_volume_task;
    Locked<std::optional<runtime::TaskHandle<void>>> company_info_task;
    Locked<std::optional<runtime::TaskHandle<void>>> depth_status_task;
    Locked<std::optional<runtime::TaskHandle<void>>> luld_task;
    Locked<std::optional<runtime::TaskHandle<void>>> feed_trouble_task;
    Locked<std::optional<runtime::ChannelSender<DepthCommand>>> depth_cmd_tx;
    Locked<depthwatch::IbkrClient> ibkr_client;  // the direct TWS/Gateway client of a tunnel feed; null: none
    Locked<void> l2_connect_lock;
    std::atomic<bool> depth_dirty{false};
    ApiKeyCache l2_api_key;
    FeedScreen feed_screen;

private:
    SharedState(std::uint64_t rows, Varnel2Config&& loaded);
};

// ---- the published lock order ----
enum class Part {
    session_lock, l2_connect_lock, stream_task, depth_task, trades_task, rt_volume_task, company_info_task,
    depth_status_task, luld_task, feed_trouble_task, l2_symbol, config, broker_connected, stop_stream, broker,
    broker_tunnel_shutdown_tx, trading_state, order_logger_tx, feed_shutdown_tx, forwarders_shutdown_tx,
    depth_cmd_tx, ibkr_client, l2_connected, luld_connected, company_info, depth_rows, depth_book, l2_stats,
    total_volume, vwap_notional, vwap_volume, vwap,
};

constexpr int lock_rank(Part p) noexcept {
    switch (p) {
        case Part::session_lock: return 0;
        case Part::l2_connect_lock: return 1;
        case Part::stream_task: return 2;
        case Part::depth_task:
        case Part::trades_task:
        case Part::rt_volume_task:
        case Part::company_info_task:
        case Part::depth_status_task:
        case Part::luld_task:
        case Part::feed_trouble_task: return 3;
        case Part::l2_symbol: return 4;
        case Part::config: return 5;
        case Part::broker_connected: return 6;
        case Part::stop_stream: return 7;
        case Part::broker: return 8;
        case Part::broker_tunnel_shutdown_tx: return 9;
        case Part::trading_state: return 10;
        case Part::order_logger_tx: return 11;
        case Part::feed_shutdown_tx:
        case Part::forwarders_shutdown_tx: return 12;
        case Part::depth_cmd_tx:
        case Part::ibkr_client: return 13;
        case Part::l2_connected:
        case Part::luld_connected:
        case Part::company_info:
        case Part::depth_rows: return 14;
        case Part::depth_book:
        case Part::l2_stats: return 15;
        case Part::total_volume: return 16;
        case Part::vwap_notional: return 17;
        case Part::vwap_volume: return 18;
        case Part::vwap: return 19;
    }
    return -1;
}

// True when `second` may be taken while `first` is held.
constexpr bool may_nest(Part first, Part second) noexcept { return lock_rank(first) < lock_rank(second); }

// Every pair that some command or task holds together.
static_assert(may_nest(Part::session_lock, Part::config));                 // the session commands
static_assert(may_nest(Part::session_lock, Part::stream_task));
static_assert(may_nest(Part::broker_connected, Part::broker));            // the pump's end, own session only
static_assert(may_nest(Part::config, Part::broker_tunnel_shutdown_tx));   // connect starting the tunnel
static_assert(may_nest(Part::config, Part::trading_state));               // live-account guard
static_assert(may_nest(Part::trading_state, Part::order_logger_tx));      // refresh journalling orders
static_assert(may_nest(Part::vwap_notional, Part::vwap_volume));          // the pump's running average
static_assert(may_nest(Part::vwap_volume, Part::vwap));
static_assert(may_nest(Part::l2_connect_lock, Part::l2_symbol));          // feed start
static_assert(may_nest(Part::l2_connect_lock, Part::config));
static_assert(may_nest(Part::l2_connect_lock, Part::depth_book));
static_assert(may_nest(Part::stream_task, Part::broker_connected));       // waiting for the pump
static_assert(may_nest(Part::stream_task, Part::trading_state));
// Waiting for an aborted forwarder while holding its slot: every part that forwarder locks.
static_assert(may_nest(Part::depth_task, Part::depth_book));
static_assert(may_nest(Part::depth_task, Part::l2_connected));
static_assert(may_nest(Part::depth_task, Part::l2_symbol));
static_assert(may_nest(Part::depth_task, Part::depth_rows));
static_assert(may_nest(Part::depth_task, Part::l2_stats));
static_assert(may_nest(Part::depth_task, Part::total_volume));
static_assert(may_nest(Part::depth_task, Part::vwap));
static_assert(may_nest(Part::rt_volume_task, Part::total_volume));
static_assert(may_nest(Part::rt_volume_task, Part::vwap));
static_assert(may_nest(Part::luld_task, Part::config));
static_assert(may_nest(Part::luld_task, Part::luld_connected));
// disconnect_l2 holds l2_connect_lock around the whole feed stop: every part the stop takes.
static_assert(may_nest(Part::l2_connect_lock, Part::broker_connected));
static_assert(may_nest(Part::l2_connect_lock, Part::broker));
static_assert(may_nest(Part::l2_connect_lock, Part::depth_cmd_tx));
static_assert(may_nest(Part::l2_connect_lock, Part::feed_shutdown_tx));
static_assert(may_nest(Part::l2_connect_lock, Part::forwarders_shutdown_tx));
static_assert(may_nest(Part::l2_connect_lock, Part::depth_task));
static_assert(may_nest(Part::l2_connect_lock, Part::trades_task));
static_assert(may_nest(Part::l2_connect_lock, Part::rt_volume_task));
static_assert(may_nest(Part::l2_connect_lock, Part::company_info_task));
static_assert(may_nest(Part::l2_connect_lock, Part::depth_status_task));
static_assert(may_nest(Part::l2_connect_lock, Part::luld_task));
static_assert(may_nest(Part::l2_connect_lock, Part::feed_trouble_task));
static_assert(may_nest(Part::l2_connect_lock, Part::luld_connected));
static_assert(may_nest(Part::l2_connect_lock, Part::ibkr_client));
static_assert(may_nest(Part::l2_connect_lock, Part::l2_connected));
static_assert(may_nest(Part::l2_connect_lock, Part::total_volume));
static_assert(may_nest(Part::l2_connect_lock, Part::vwap));
static_assert(may_nest(Part::l2_connect_lock, Part::vwap_notional));
static_assert(may_nest(Part::l2_connect_lock, Part::vwap_volume));

// The set-up hook: builds the state from the loaded configuration (moved in), registers it with
// the shell as managed state and puts the close handler on window "main". Returns the state.
std::shared_ptr<SharedState> setup_app(std::shared_ptr<shell::AppHandle> app, Varnel2Config config);

// The main window's handler: a close request ends the application with exit code 0.
void on_main_window_event(shell::AppHandle& app, shell::WindowEvent& event);

}  // namespace varnel::app
