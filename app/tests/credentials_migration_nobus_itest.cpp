// Start-up migration when the credential store cannot be reached: the login stays in the older file
// for the next start, and the configuration is still loaded. (A process of its own: a session bus once
// reached stays connected for the life of the process.)
#include <gtest/gtest.h>

#include "app/src/app_config.hpp"
#include "core/src/config/credentials.hpp"
#include "core/tests/support/config_env.hpp"

using namespace varnel;
using namespace varnel::app;
using varnel::testing_support::read_file;
using varnel::testing_support::TempHome;
using varnel::testing_support::write_file;

TEST(MigrationWithoutStore, LoginStaysInTheOlderFile) {
    TempHome home;
    home.env().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());
    home.env().set("DISPLAY", std::nullopt);
    const std::string older =
        "[broker]\nbase_url = \"https://dx.example\"\nusername = \"alice\"\npassword = \"s3cret\"\n";
    const auto file = home.config_home() / "varnel" / "config.toml";
    write_file(file, older);

    Varnel2Config c = load_app_config();
    EXPECT_EQ(c.broker.base_url, "https://dx.example");
    EXPECT_FALSE(c.broker.username || c.broker.password);
    EXPECT_EQ(read_file(file), older);
    EXPECT_FALSE(std::filesystem::exists(home.config_home() / "quorvane"));
}
