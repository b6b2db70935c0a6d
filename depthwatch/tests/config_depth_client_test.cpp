/*
 * Pins each default of DepthClientConfig::defaults(). The gateway host and port stay unset, while
 * kDefaultIbkrHost and kDefaultIbkrPort hold their fallbacks. The tunnel's QUIC address equals the
 * plain QUIC address, QUIC is the chosen transport, depth is 10 rows, and every optional switch
 * starts off.
 */
#include <gtest/gtest.h>

#include "depthwatch/src/config.hpp"

using varnel::depthwatch::DepthClientConfig;

TEST(DepthClientConfig, DefaultsAreTheProgramsFixedValues) {
    const DepthClientConfig c = DepthClientConfig::defaults();
    EXPECT_FALSE(c.ibkr_host.has_value());
    EXPECT_FALSE(c.ibkr_port.has_value());
    EXPECT_EQ(c.ibkr_client_id, 1100);
    EXPECT_EQ(c.ibkr_depth_rows, 10);
    EXPECT_EQ(c.ws_url, "wss://depth.quorvane.com/api/ws/l2");
    EXPECT_EQ(c.quic_url, "quic://depth.quorvane.com:4433");
    EXPECT_EQ(c.tunnel_quic_url, c.quic_url);
    EXPECT_EQ(c.transport, "quic");
    EXPECT_EQ(c.log_level, "info");
    EXPECT_EQ(c.log_file, "/tmp/depthwatch-tui.log");
    EXPECT_EQ(c.depth, 10);
    EXPECT_FALSE(c.luld_enabled || c.show_trades || c.debug);
    EXPECT_EQ(std::string(varnel::depthwatch::kDefaultIbkrHost), "127.0.0.1");
    EXPECT_EQ(varnel::depthwatch::kDefaultIbkrPort, 4001);
}
