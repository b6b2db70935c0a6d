// The credential store when there is no Secret Service to reach: absent, or never answering. Both are
// real situations on a desktop; neither may hang the caller or hide the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/src/config/credentials.hpp"
#include "core/tests/support/config_env.hpp"

using namespace varnel;
using namespace varnel::core;
using varnel::testing_support::ScopedEnv;
using varnel::testing_support::TempHome;

namespace {

// Every storage-access failure must end with this text: a space, an em dash and the keyring
// advice.
const std::string kAccessHint =
    " \u2014 No keyring backend available. Make sure gnome-keyring-daemon (or another Secret Service provider) is "
    "running and unlocked, and that varnel2 was built with its Secret Service back end.";

}  // namespace

// The bus address names a socket path that was never created, and DISPLAY is unset. Loading and
// saving the login must fail with prefixed messages, while the API key calls fail quietly.
TEST(NoSecretService, AbsentBusGivesNoStorageAccessWithTheHint) {
    TempHome home;
    home.env().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());
    home.env().set("DISPLAY", std::nullopt);

    auto r = load_credentials();
    ASSERT_FALSE(r.ok());
    const std::string& m = r.error().message();
    // rfind from position 0 returning 0 is a starts-with check.
    EXPECT_EQ(m.rfind("Failed to load credentials: Couldn't access platform secure storage: ", 0), 0u) << m;
    // This guard keeps the substr start below from wrapping around when the message is shorter
    // than the hint.
    ASSERT_GE(m.size(), kAccessHint.size());
    EXPECT_EQ(m.substr(m.size() - kAccessHint.size()), kAccessHint) << m;

    auto s = save_credentials("u", "p");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message().rfind("Failed to save username to keyring: Couldn't access platform secure storage: ", 0), 0u)
        << s.error().message();

    // With no storage the key loads as an empty optional, not as an error.
    EXPECT_FALSE(load_l2_api_key());
    store_l2_api_key("k");  // reports nothing
    store_l2_api_key("");
}

// The socket listens but never accepts or writes. The back end built with a 200 ms limit must
// report that limit, and the whole load must return in well under 10 s.
TEST(NoSecretService, BusThatNeverAnswersIsBounded) {
    TempHome home;
    // A socket that accepts connections but never says a word.
    const auto sock_path = home.root() / "silent-bus";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    home.env().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sock_path.string());

    // The old back end is put back before any assertion, so a failed check cannot leave the
    // short-limit back end in place for later tests.
    auto previous = secret_backend();
    set_secret_backend(make_secret_service_backend(std::chrono::milliseconds(200)));
    const auto start = std::chrono::steady_clock::now();
    auto r = load_credentials();
    const auto took = std::chrono::steady_clock::now() - start;
    set_secret_backend(previous);
    ::close(fd);

    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("Couldn't access platform secure storage: the Secret Service did not answer "
                                       "within 200 ms"),
              std::string::npos)
        << r.error().message();
    EXPECT_LT(took, std::chrono::seconds(10));
}
