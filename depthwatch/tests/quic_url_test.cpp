// The QUIC service URL to a connect target: scheme, literal addresses, the last-colon split, port
// texts, and the resolver's answer.
#include <gtest/gtest.h>

#include "depthwatch/src/quic_setup.hpp"
#include "runtime/src/runtime.hpp"

namespace varnel::depthwatch {
namespace {

// One row per URL. A null address sends the row to the localhost branch or the error branch below.
// For errors, server_name holds the expected message prefix.
struct Case {
    const char* url;
    const char* address;      // expected "addr:port" text, or nullptr for an error
    const char* server_name;  // or the expected error text
};

TEST(QuicUrl, TargetsAndErrors) {
    // A single worker thread is enough: block_on drives each resolve to its end before the next
    // row starts.
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1}};
    // Rows trace the rules. An unbracketed "2001:db8::1:4433" splits at its last colon into host
    // 2001:db8::1 and port 4433. "+4433" parses as 4433. The scheme check is case-sensitive.
    // "/feed" stays in the port text. An empty host still reaches DNS.
    const Case cases[] = {
        {"quic://192.0.2.7:4433", "192.0.2.7:4433", "192.0.2.7"},
        {"quic://[2001:db8::1]:4433", "[2001:db8::1]:4433", "2001:db8::1"},
        {"quic://2001:db8::1:4433", "[2001:db8::1]:4433", "2001:db8::1"},
        {"quic://127.0.0.1:+4433", "127.0.0.1:4433", "127.0.0.1"},
        {"quic://localhost:4433", nullptr, "localhost"},  // resolved: whatever comes first
        {"QUIC://svc:4433", nullptr, "QUIC URL must start with quic://"},
        {"https://svc:4433", nullptr, "QUIC URL must start with quic://"},
        {"quic://svc", nullptr, "QUIC URL must include port: svc"},
        {"quic://svc:", nullptr, "Invalid port '': cannot parse integer from empty string"},
        {"quic://svc:70000", nullptr, "Invalid port '70000': number too large to fit in target type"},
        {"quic://svc:44x3", nullptr, "Invalid port '44x3': invalid digit found in string"},
        {"quic://svc:4433/feed", nullptr, "Invalid port '4433/feed': invalid digit found in string"},
        {"quic://:4433", nullptr, "DNS resolution failed for '': "},
    };
    for (const auto& c : cases) {
        // A success carries address and server_name; a failure carries error().message.
        auto r = rt.block_on(quic_client::resolve_quic_url(c.url)).value();
        if (c.address) {
            ASSERT_TRUE(r) << c.url << ": " << r.error().message;
            auto& ep = r->address;
            // IPv6 addresses get brackets so the text matches the table's "[addr]:port" form.
            std::string text = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                                    : ep.address().to_string() + ":" + std::to_string(ep.port());
            EXPECT_EQ(text, c.address) << c.url;
            EXPECT_EQ(r->server_name, c.server_name) << c.url;
        } else if (std::string(c.url).find("localhost") != std::string::npos) {
            ASSERT_TRUE(r) << c.url;
            EXPECT_EQ(r->address.port(), 4433);
            EXPECT_EQ(r->server_name, c.server_name);
        } else {
            ASSERT_FALSE(r) << c.url;
            // rfind(prefix, 0) == 0 is a starts-with test. The DNS row lists only the prefix
            // because the resolver's own message follows it.
            EXPECT_EQ(r.error().message.rfind(c.server_name, 0), 0u) << c.url << " gave " << r.error().message;
        }
    }
}

}  // namespace
}  // namespace varnel::depthwatch
