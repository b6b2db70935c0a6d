/*
 * Builds the program's fixed default connection record. The TWS/Gateway fields keep their member
 * defaults; only the unread service and log fields are set here.
 */
#include "depthwatch/src/config.hpp"

namespace varnel::depthwatch {

DepthClientConfig DepthClientConfig::defaults() {
    DepthClientConfig c;
    c.ws_url = "wss://depth.quorvane.com/api/ws/l2";
    c.quic_url = "quic://depth.quorvane.com:4433";
    c.transport = "quic";
    c.tunnel_quic_url = c.quic_url;
    c.log_level = "info";
    c.log_file = "/tmp/depthwatch-tui.log";
    return c;
}

}  // namespace varnel::depthwatch
