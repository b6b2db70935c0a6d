#pragma once
// The depth library's connection record. Only its TWS/Gateway fields are read here; its defaults are
// fixed values of the program, never read from or written to a file.
#include <cstdint>
#include <optional>
#include <string>

namespace varnel::depthwatch {

struct DepthClientConfig {
    std::optional<std::string> ibkr_host;   // "127.0.0.1" when absent
    std::optional<std::uint16_t> ibkr_port;  // 4001 when absent
    std::int32_t ibkr_client_id = 1100;      // first client id; retries add 0..9
    std::int32_t ibkr_depth_rows = 10;

    // Carried for completeness; nothing reads them.
    std::string ws_url;
    std::string quic_url;
    std::string transport;
    std::string tunnel_quic_url;
    std::string log_level;
    std::string log_file;  // only a value: nothing creates this file
    std::optional<std::string> api_key;
    std::optional<std::string> symbol;
    std::optional<std::string> tunnel_ibkr_host;
    std::int64_t depth = 10;
    bool luld_enabled = false;
    bool show_trades = false;
    bool debug = false;

    // The program's defaults.
    static DepthClientConfig defaults();
};

inline constexpr const char* kDefaultIbkrHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultIbkrPort = 4001;

}  // namespace varnel::depthwatch
