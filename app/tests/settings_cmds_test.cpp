// The settings commands driven through the real dispatcher with a fake window shell, a private
// configuration folder and the in-memory credential store (for the failures a real keyring cannot be
// made to give, and to stay off the session's shared keyring).
#include <gtest/gtest.h>


#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/src/config_cmds.hpp"
#include "app/tests/log_sink.hpp"
#include "app/tests/settings_fixture.hpp"
#include "testing/src/fake_secret_store.hpp"

namespace varnel::app::settings_test {
namespace {

using core::StoreError;
using testing::FakeSecretStore;

// Answers show kMask in place of a stored secret, and a save that sends kMask back keeps the
// stored value instead of writing it.
const std::string kMask(kSecretMask);
// The store service for the L2 API key that saves write to and remove from.
constexpr const char* kL2 = "varnel2-l2";
// A service that is only read as a fallback for the L2 key; no save writes or removes its entry.
constexpr const char* kLegacyL2 = "quorvane-depthwatch-gui";

// Builds the answer expected when one argument fails to decode, in the "err:" form that the
// harness's call answers in.
std::string err_args(const std::string& key, const std::string& cmd, const std::string& reason) {
    return "err:invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

// A harness on the in-memory store.
struct Settings : Harness {
    // Each harness has its own in-memory store, and the constructor makes it the process-wide
    // secret backend, so the commands' credential reads and writes go there.
    std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
    explicit Settings(Varnel2Config c = Varnel2Config::defaults()) : Harness(std::move(c)) {
        core::set_secret_backend(store);
    }
    // Counts the recorded store calls that are not reads, so writes and removes both count; the
    // test's own put calls are not counted, which LoginRules relies on.
    int writes() const {
        int n = 0;
        for (const auto& c : store->calls()) n += c.op != "read";
        return n;
    }
};

// A complete payload for save_config; `extra` is spliced in before the closing brace.
std::string config_args(const std::string& fields) { return R"({"config":{)" + fields + "}}"; }
// Only the five keys that save_config requires, with empty credentials so nothing is written to
// the store.
const std::string kMinimalConfig =
    R"("base_url":"https://dx.example","username":"","password":"","account_id":"","allow_live":false)";

// Every key save_l2_settings takes, with values that show they are stored as received: remote
// padded with spaces, protocol in upper case; %KEY% is replaced per call.
const std::string kL2Args =
    R"({"remote":" wss://h/api/ws/l2 ","apiKey":"%KEY%","protocol":"QUIC","quicUrl":"quic://q:4433",)"
    R"("tunnelQuicUrl":"quic://t:4433","tunnelIbkrHost":"gw","brokerTunnel":true,"luldEnabled":true,)"
    R"("marketDataSource":"broker"})";
std::string l2_args(const std::string& key) {
    std::string s = kL2Args;
    // 5 is the length of "%KEY%"; the key put in may be empty or the mask, which the L2 tests use
    // to delete or keep the stored key.
    s.replace(s.find("%KEY%"), 5, key);
    return s;
}

// ---- decoding ------------------------------------------------------------------------------------

struct DecodeCase {
    std::string args;
    std::string answer;
};

// Every case runs on a fresh harness; client_id -1 fits i32, 2147483648 is one past its maximum,
// and the array form is 12 fields in order, of which the eight-element case fills all the required
// ones.
TEST(SettingsDecoding, ConfigPayload) {
    const std::string bad = "err:invalid args `config` for command `save_config`: ";
    const std::vector<DecodeCase> cases = {
        {config_args(kMinimalConfig), "ok:null"},
        // Unknown keys are skipped; optional keys may be null or absent.
        {config_args(kMinimalConfig + R"(,"Base_URL":1,"extra":{"x":[1]},"theme":null,"client_id":null)"), "ok:null"},
        {config_args(kMinimalConfig + R"(,"client_id":-1)"), "ok:null"},
        // Each required key, in turn.
        {config_args(R"("username":"","password":"","account_id":"","allow_live":false)"),
         bad + "missing field `base_url`"},
        {config_args(R"("base_url":"u","password":"","account_id":"","allow_live":false)"),
         bad + "missing field `username`"},
        {config_args(R"("base_url":"u","username":"","account_id":"","allow_live":false)"),
         bad + "missing field `password`"},
        {config_args(R"("base_url":"u","username":"","password":"","allow_live":false)"),
         bad + "missing field `account_id`"},
        {config_args(R"("base_url":"u","username":"","password":"","account_id":"")"),
         bad + "missing field `allow_live`"},
        // Kinds.
        {config_args(kMinimalConfig + R"(,"client_id":2147483648)"),
         bad + "invalid value: integer `2147483648`, expected i32"},
        {config_args(kMinimalConfig + R"(,"client_id":"7")"), bad + R"(invalid type: string "7", expected i32)"},
        {config_args(kMinimalConfig + R"(,"client_id":7.5)"), bad + "invalid type: floating point `7.5`, expected i32"},
        {config_args(kMinimalConfig + R"(,"broker_type":null)"), bad + "invalid type: null, expected a string"},
        {config_args(kMinimalConfig + R"(,"theme":5)"), bad + "invalid type: integer `5`, expected a string"},
        {config_args(kMinimalConfig + R"(,"auto_reconnect":"yes")"),
         bad + R"(invalid type: string "yes", expected a boolean)"},
        {config_args(R"("base_url":"u","username":"","password":"","account_id":"","allow_live":1)"),
         bad + "invalid type: integer `1`, expected a boolean"},
        {R"({"config":"dxtrade"})", bad + R"(invalid type: string "dxtrade", expected struct ConfigPayload)"},
        {R"({"config":null})", bad + "invalid type: null, expected struct ConfigPayload"},
        // The array form: the values in field order; required ones may not be left off.
        {R"({"config":["ibkr","u","","","",null,"",false]})", "ok:null"},
        {R"({"config":[]})", bad + "invalid length 1, expected struct ConfigPayload with 12 elements"},
        {R"({"config":["dxtrade","u","",""]})", bad + "invalid length 6, expected struct ConfigPayload with 12 elements"},
        {R"({"config":["dxtrade","u","","","",null,"",false,null,false,false,"",0]})",
         bad + "invalid length 13, expected fewer elements in array"},
        {"{}", bad + "command save_config missing required key config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Settings s;
        EXPECT_EQ(s.call("save_config", c.args), c.answer);
        // A rejected payload must have no effect at all: no store write, no config file and no
        // hotkey event, so decoding finishes before anything is applied.
        if (c.answer != "ok:null") {
            EXPECT_EQ(s.writes(), 0);
            EXPECT_FALSE(s.file_text().has_value());
            EXPECT_EQ(s.hotkey_events(), 0);
        }
    }
}

// All six order fields are required; default_quantity decodes as f64, so the integer 5 passes but
// the string "5" does not, and a rejection leaves the held orders and the file untouched.
TEST(SettingsDecoding, OrderSettingsPayload) {
    const std::string bad = "err:invalid args `settings` for command `save_order_settings`: ";
    const std::string full =
        R"("default_order_type":"market","default_quantity":5,"default_tif":"GTC","default_price_offset":0.05,)"
        R"("close_order_type":"limit","close_price_offset":-0.1)";
    auto obj = [](const std::string& f) { return R"({"settings":{)" + f + "}}"; };
    const std::vector<DecodeCase> cases = {
        {obj(full), "ok:null"},
        {obj(full + R"(,"Default_Tif":"x","other":[1,2])"), "ok:null"},
        {R"({"settings":["m",1,"DAY",0,"limit",0]})", "ok:null"},
        {obj(R"("default_order_type":"m","default_quantity":1,"default_tif":"DAY","default_price_offset":0,"close_order_type":"l")"),
         bad + "missing field `close_price_offset`"},
        {obj(R"("default_quantity":1)"), bad + "missing field `default_order_type`"},
        {obj(R"("default_order_type":"m","default_quantity":"5","default_tif":"DAY","default_price_offset":0,"close_order_type":"l","close_price_offset":0)"),
         bad + R"(invalid type: string "5", expected f64)"},
        {obj(R"("default_order_type":null,"default_quantity":1,"default_tif":"DAY","default_price_offset":0,"close_order_type":"l","close_price_offset":0)"),
         bad + "invalid type: null, expected a string"},
        {obj(R"("default_order_type":"m","default_quantity":1,"default_tif":"DAY","default_price_offset":null,"close_order_type":"l","close_price_offset":0)"),
         bad + "invalid type: null, expected f64"},
        {R"({"settings":["m",1,"DAY"]})", bad + "invalid length 3, expected struct OrderSettingsPayload with 6 elements"},
        {R"({"settings":["m",1,"DAY",0,"l",0,7]})", bad + "invalid length 7, expected fewer elements in array"},
        {R"({"settings":true})", bad + "invalid type: boolean `true`, expected struct OrderSettingsPayload"},
        {R"({"other":1})", bad + "command save_order_settings missing required key settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Settings s;
        const OrderConfig before = s.held().orders;
        EXPECT_EQ(s.call("save_order_settings", c.args), c.answer);
        if (c.answer != "ok:null") {
            EXPECT_EQ(s.held().orders, before);
            EXPECT_FALSE(s.file_text().has_value());
        }
    }
}

// Each binding needs key and action; quantity and price_offset are optional and read back as null,
// an integer quantity reads back as 100.0, and duplicate keys and empty texts are kept.
TEST(SettingsDecoding, HotkeyList) {
    const std::string bad = "err:invalid args `hotkeys` for command `save_hotkeys`: ";
    struct HCase {
        std::string args;
        std::string answer;
        // Empty for the rejected cases, where get_hotkeys is not called.
        std::string held;  // get_hotkeys afterwards, for the accepted ones
    };
    const std::vector<HCase> cases = {
        {R"({"hotkeys":[]})", "ok:null", "[]"},
        {R"({"hotkeys":[{"key":"F1","action":"buy"}]})", "ok:null",
         R"([{"key":"F1","action":"buy","quantity":null,"price_offset":null}])"},
        {R"({"hotkeys":[{"key":"F1","action":"buy","quantity":100,"colour":"red"},{"key":"F1","action":"","price_offset":null}]})",
         "ok:null",
         R"([{"key":"F1","action":"buy","quantity":100.0,"price_offset":null},{"key":"F1","action":"","quantity":null,"price_offset":null}])"},
        {R"({"hotkeys":[["","x"],["k","a",1.5,-0.05]]})", "ok:null",
         R"([{"key":"","action":"x","quantity":null,"price_offset":null},{"key":"k","action":"a","quantity":1.5,"price_offset":-0.05}])"},
        {R"({"hotkeys":[{"Key":"F1","action":"buy"}]})", bad + "missing field `key`", ""},
        {R"({"hotkeys":[{}]})", bad + "missing field `key`", ""},
        {R"({"hotkeys":[{"key":"F1"}]})", bad + "missing field `action`", ""},
        {R"({"hotkeys":[{"key":"F1","action":"buy","quantity":"100"}]})",
         bad + R"(invalid type: string "100", expected f64)", ""},
        {R"({"hotkeys":[{"key":1,"action":"buy"}]})", bad + "invalid type: integer `1`, expected a string", ""},
        {R"({"hotkeys":[["F1"]]})", bad + "invalid length 1, expected struct HotkeyBinding with 4 elements", ""},
        {R"({"hotkeys":[[]]})", bad + "invalid length 0, expected struct HotkeyBinding with 4 elements", ""},
        {R"({"hotkeys":[["F1","a",1,2,3]]})", bad + "invalid length 5, expected fewer elements in array", ""},
        {R"({"hotkeys":["F1"]})", bad + R"(invalid type: string "F1", expected struct HotkeyBinding)", ""},
        {R"({"hotkeys":{"key":"F1","action":"buy"}})", bad + "invalid type: map, expected a sequence", ""},
        {R"({"hotkeys":null})", bad + "invalid type: null, expected a sequence", ""},
        {"{}", bad + "command save_hotkeys missing required key hotkeys", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Settings s;
        const auto before = s.held().hotkeys;
        EXPECT_EQ(s.call("save_hotkeys", c.args), c.answer);
        // An accepted save emits exactly one hotkey event, and get_hotkeys then answers the list
        // as stored.
        if (c.answer == "ok:null") {
            EXPECT_EQ(s.call("get_hotkeys"), "ok:" + c.held);
            EXPECT_EQ(s.hotkey_events(), 1);
        } else {
            EXPECT_EQ(s.held().hotkeys, before);
            EXPECT_EQ(s.hotkey_events(), 0);
            EXPECT_FALSE(s.file_text().has_value());
        }
    }
}

// For plain text and switch arguments the error names the single argument key, such as apiKey or
// luldEnabled; lookup is case-sensitive, so "Theme" counts as missing.
TEST(SettingsDecoding, TextAndSwitchArguments) {
    const std::vector<std::pair<std::string, DecodeCase>> cases = {
        {"save_theme", {R"({"theme":null})", err_args("theme", "save_theme", "invalid type: null, expected a string")}},
        {"save_theme", {R"({"Theme":"dark"})", err_args("theme", "save_theme", "command save_theme missing required key theme")}},
        {"save_l2_settings",
         {R"({"remote":"r","protocol":"quic"})",
          err_args("apiKey", "save_l2_settings", "command save_l2_settings missing required key apiKey")}},
        {"save_l2_settings",
         {R"({"remote":"r","apiKey":"","protocol":"q","quicUrl":"q","tunnelQuicUrl":"t","tunnelIbkrHost":"","brokerTunnel":false,"luldEnabled":"true","marketDataSource":"ibkr"})",
          err_args("luldEnabled", "save_l2_settings", R"(invalid type: string "true", expected a boolean)")}},
    };
    for (const auto& [cmd, c] : cases) {
        SCOPED_TRACE(cmd + " " + c.args);
        Settings s;
        EXPECT_EQ(s.call(cmd, c.args), c.answer);
        EXPECT_EQ(s.writes(), 0);
        EXPECT_FALSE(s.file_text().has_value());
    }
}

// ---- broker and general settings ------------------------------------------------------------------

TEST(GetConfig, DefaultsWithNothingStored) {
    Settings s;
    EXPECT_EQ(s.call("get_config"),
              R"(ok:{"broker_type":"dxtrade","base_url":"","username":"","password":"","gateway_address":"",)"
              R"("client_id":null,"account_id":"","allow_live":false,"theme":null,"auto_connect_broker":false,)"
              R"("auto_reconnect":false,"debug_log_file":"./varnel2-debug.log"})");
}

TEST(GetConfig, MapsTheHeldConfigurationAndMasksThePassword) {
    // The theme answered is the root one ("dark"), not the [ui] theme ("light"); credentials come
    // from the store under service "varnel", never from the file.
    Settings s(config_from(R"(theme = "dark"
[broker]
broker_type = "ibkr"
base_url = "https://dx.example"
gateway_address = "127.0.0.1:4002"
client_id = -1
[account]
id = "ACC7"
allow_live = true
[ui]
theme = "light"
auto_connect_broker = true
auto_reconnect = true
[debug]
log_file = "/tmp/x.log"
)"));
    s.store->put("varnel", "username", "alice");
    s.store->put("varnel", "password", "s3cret");
    const std::string answer = s.call("get_config");
    EXPECT_EQ(answer, R"(ok:{"broker_type":"ibkr","base_url":"https://dx.example","username":"alice","password":")" +
                          kMask +
                          R"(","gateway_address":"127.0.0.1:4002","client_id":-1,"account_id":"ACC7","allow_live":true,)"
                          R"("theme":"dark","auto_connect_broker":true,"auto_reconnect":true,"debug_log_file":"/tmp/x.log"})");
    // The stored password itself never appears in the answer text.
    EXPECT_EQ(answer.find("s3cret"), std::string::npos);

    // An empty stored password has nothing to hide; an unreadable store gives two empty texts.
    s.store->put("varnel", "password", "");
    // The mask replaces only a non-empty password; an empty one is answered as empty.
    EXPECT_NE(s.call("get_config").find(R"("username":"alice","password":"")"), std::string::npos);
    s.store->fail("read", "varnel", "password", StoreError::platform("dbus"));
    // Only the password read is made to fail, yet the user name comes back empty too.
    EXPECT_NE(s.call("get_config").find(R"("username":"","password":"")"), std::string::npos);
}

// save_config replaces the broker, account, root theme and the [ui] connect flags, and keeps
// hotkeys, l2, orders, the [ui] theme and the splash timeout as they were.
TEST(SaveConfig, BuildsTheNewConfigurationAndKeepsTheRest) {
    Settings s(config_from(R"(theme = "old"
hotkeys = []
[broker]
base_url = "https://old"
gateway_address = "h:1"
client_id = 3
[account]
id = "OLD"
[l2]
depth = 25
protocol = "ws"
[ui]
theme = "uitheme"
splash_timeout_secs = 7
[orders]
default_tif = "GTC"
)"));
    const Varnel2Config before = s.held();
    const std::string args = config_args(
        R"("broker_type":"ibkr","base_url":"https://new","username":"bob","password":"pw","gateway_address":"",)"
        R"("client_id":null,"account_id":"","allow_live":true,"auto_connect_broker":true,"auto_reconnect":true,)"
        R"("debug_log_file":"")");
    EXPECT_EQ(s.call("save_config", args), "ok:null");

    const Varnel2Config held = s.held();
    EXPECT_EQ(held.broker.broker_type, core::BrokerType::Ibkr);
    EXPECT_EQ(held.broker.base_url, "https://new");
    // An empty gateway_address and a null client_id become absent, and the held configuration
    // keeps no credentials: they go to the store only.
    EXPECT_FALSE(held.broker.gateway_address || held.broker.client_id || held.broker.username || held.broker.password);
    EXPECT_FALSE(held.account.id.has_value());
    EXPECT_TRUE(held.account.allow_live);
    EXPECT_FALSE(held.theme.has_value());  // no theme in the payload removes it
    EXPECT_EQ(held.hotkeys, before.hotkeys);
    EXPECT_EQ(held.l2, before.l2);
    EXPECT_EQ(held.orders, before.orders);
    EXPECT_EQ(held.ui.theme, before.ui.theme);
    EXPECT_EQ(held.ui.splash_timeout_secs, 7u);
    EXPECT_TRUE(held.ui.auto_connect_broker && held.ui.auto_reconnect);
    EXPECT_EQ(held.debug.log_file, before.debug.log_file);  // an empty path keeps the current one

    // The file written reads back equal to the held configuration.
    EXPECT_EQ(s.file_config(), held);
    const std::string text = *s.file_text();
    // Removed options and the credentials must not be in the file; the quote after pw keeps the
    // check from matching words that merely contain "pw".
    for (const char* gone : {"gateway_address", "client_id", "id =", "bob", "pw\"", "theme = \"old\""})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in\n" << text;

    EXPECT_EQ(s.store->get("varnel", "username"), std::optional<std::string>("bob"));
    EXPECT_EQ(s.store->get("varnel", "password"), std::optional<std::string>("pw"));
    // One hotkey event per successful save_config, even though the hotkey list itself is
    // unchanged.
    EXPECT_EQ(s.hotkey_events(), 1);

    // What get_config answers reads back as the same save.
    EXPECT_EQ(s.call("get_config"),
              R"(ok:{"broker_type":"ibkr","base_url":"https://new","username":"bob","password":")" + kMask +
                  R"(","gateway_address":"","client_id":null,"account_id":"","allow_live":true,"theme":null,)"
                  R"("auto_connect_broker":true,"auto_reconnect":true,"debug_log_file":"./varnel2-debug.log"})");
}

// Only the exact text "ibkr" selects Ibkr; other casing, spaces, an empty text or no key at all
// give DxTrade, both in memory and in the file.
TEST(SaveConfig, BrokerTypeIsIbkrOnlyWhenExactlyIbkr) {
    const std::vector<std::pair<std::string, core::BrokerType>> cases = {
        {R"(,"broker_type":"ibkr")", core::BrokerType::Ibkr},   {R"(,"broker_type":"IBKR")", core::BrokerType::DxTrade},
        {R"(,"broker_type":"")", core::BrokerType::DxTrade},    {R"(,"broker_type":" ibkr")", core::BrokerType::DxTrade},
        {"", core::BrokerType::DxTrade},
    };
    for (const auto& [extra, want] : cases) {
        SCOPED_TRACE(extra);
        Settings s;
        ASSERT_EQ(s.call("save_config", config_args(kMinimalConfig + extra)), "ok:null");
        EXPECT_EQ(s.held().broker.broker_type, want);
        EXPECT_EQ(s.file_config().broker.broker_type, want);
    }
}

// Empty user name and password leave the store alone; a user name with an empty password writes
// both, overwriting the old password; the mask as password writes only the user name.
TEST(SaveConfig, LoginRules) {
    auto login = [](const std::string& user, const std::string& pass) {
        return config_args(R"("base_url":"u","username":")" + user + R"(","password":")" + pass +
                           R"(","account_id":"","allow_live":false)");
    };
    {
        SCOPED_TRACE("both empty: the store is not touched");
        Settings s;
        s.store->put("varnel", "username", "alice");
        s.store->put("varnel", "password", "s3cret");
        EXPECT_EQ(s.call("save_config", login("", "")), "ok:null");
        EXPECT_EQ(s.writes(), 0);
        EXPECT_EQ(s.store->get("varnel", "password"), std::optional<std::string>("s3cret"));
    }
    {
        SCOPED_TRACE("a user name with an empty password stores both");
        Settings s;
        s.store->put("varnel", "password", "s3cret");
        EXPECT_EQ(s.call("save_config", login("carol", "")), "ok:null");
        EXPECT_EQ(s.store->get("varnel", "username"), std::optional<std::string>("carol"));
        EXPECT_EQ(s.store->get("varnel", "password"), std::optional<std::string>(""));
    }
    {
        SCOPED_TRACE("the mask sent back keeps the stored password");
        Settings s;
        s.store->put("varnel", "username", "alice");
        s.store->put("varnel", "password", "s3cret");
        EXPECT_EQ(s.call("save_config", login("alice2", kMask)), "ok:null");
        EXPECT_EQ(s.store->get("varnel", "username"), std::optional<std::string>("alice2"));
        EXPECT_EQ(s.store->get("varnel", "password"), std::optional<std::string>("s3cret"));
        // No write to the "password" entry happened, so the stored password is the old value and
        // not the mask.
        for (const auto& c : s.store->calls()) EXPECT_FALSE(c.op == "write" && c.user == "password");
    }
}

// Credentials are written first, and a store failure ends the command before anything else: memory
// stays default, no file, no debug-log move and no hotkey event.
TEST(SaveConfig, CredentialFailureChangesNothing) {
    Settings s;
    s.store->fail("write", "varnel", "username", StoreError::platform("boom"));
    const std::string path_before = core::debug_log_path();
    const std::string args = config_args(
        R"("base_url":"https://new","username":"bob","password":"pw","account_id":"A","allow_live":true,)"
        R"("debug_log_file":")" + (s.home.root() / "moved.log").string() + "\"");
    EXPECT_EQ(s.call("save_config", args),
              "err:Failed to save credentials: config error: Failed to save username to keyring: "
              "Platform secure storage failure: boom");
    EXPECT_EQ(s.held(), Varnel2Config::defaults());
    EXPECT_FALSE(s.file_text().has_value());
    EXPECT_EQ(core::debug_log_path(), path_before);
    EXPECT_EQ(s.hotkey_events(), 0);

    // The same failure when only the user name is written (the mask keeps the password).
    const std::string masked = config_args(R"("base_url":"u","username":"bob","password":")" + kMask +
                                           R"(","account_id":"","allow_live":false)");
    EXPECT_EQ(s.call("save_config", masked),
              "err:Failed to save credentials: config error: Failed to save username to keyring: "
              "Platform secure storage failure: boom");
    EXPECT_FALSE(s.file_text().has_value());
}

// block_config_dir makes creating the config folder fail; the credentials and the debug log's new
// path are applied before the file write and stay, while the held configuration stays at its
// defaults.
TEST(SaveConfig, FileFailureKeepsMemoryButMovesTheDebugLog) {
    Settings s;
    s.block_config_dir();
    const auto new_log = (s.home.root() / "logs" / "dbg.log").string();
    const bool was_on = core::debug_log_enabled();
    const std::string args = config_args(R"("base_url":"https://new","username":"bob","password":"pw",)"
                                         R"("account_id":"A","allow_live":true,"debug_log_file":")" +
                                         new_log + "\"");
    const std::string answer = s.call("save_config", args);
    EXPECT_TRUE(answer.starts_with("err:Failed to save config: Failed to create config dir: ")) << answer;
    EXPECT_EQ(s.held(), Varnel2Config::defaults());
    // The blocking entry is left as it was.
    EXPECT_EQ(read_file(s.home.config_home() / "quorvane"), "not a folder");
    EXPECT_EQ(s.hotkey_events(), 0);
    // Done before the write, and not undone: the login and the debug log's new path.
    EXPECT_EQ(s.store->get("varnel", "username"), std::optional<std::string>("bob"));
    EXPECT_EQ(core::debug_log_path(), new_log);
    // Moving the log path does not switch debug logging on or off.
    EXPECT_EQ(core::debug_log_enabled(), was_on);
}

// ---- market-data settings -----------------------------------------------------------------------

TEST(L2Settings, AnswerMasksTheKey) {
    // The default L2 settings; api_key is empty when no key is stored anywhere.
    const std::string tail =
        R"(","protocol":"quic","quic_url":"quic://depth.quorvane.com:4433","tunnel_quic_url":"quic://depth.quorvane.com:4433",)"
        R"("tunnel_ibkr_host":"","broker_tunnel":false,"luld_enabled":false,"depth":10,"market_data_source":"ibkr"})";
    const std::string head = R"(ok:{"remote":"wss://depth.quorvane.com/api/ws/l2","api_key":")";
    Settings s;
    EXPECT_EQ(s.call("get_l2_settings"), head + tail);
    s.store->put(kLegacyL2, "api-key", "legacy-key");
    // A key stored only under the fallback service is still reported, as the mask.
    EXPECT_EQ(s.call("get_l2_settings"), head + kMask + tail);
    s.store->put(kL2, "api-key", "");
    // An empty entry under kL2 wins over the fallback, so the answer is empty again.
    EXPECT_EQ(s.call("get_l2_settings"), head + tail);
    s.store->put(kL2, "api-key", "the-key");
    const std::string answer = s.call("get_l2_settings");
    EXPECT_EQ(answer, head + kMask + tail);
    EXPECT_EQ(answer.find("the-key"), std::string::npos);
}

TEST(L2Settings, SaveStoresValuesAsReceivedAndTheKey) {
    // depth is not among the save arguments, so the 22 from the file must survive the save.
    Settings s(config_from("[broker]\nbase_url = \"u\"\n[l2]\ndepth = 22\n"));
    EXPECT_EQ(s.call("save_l2_settings", l2_args("k-1")), "ok:null");
    const L2Config l2 = s.held().l2;
    EXPECT_EQ(l2.remote, " wss://h/api/ws/l2 ");
    EXPECT_EQ(l2.protocol, "QUIC");
    EXPECT_EQ(l2.quic_url, "quic://q:4433");
    EXPECT_EQ(l2.tunnel_quic_url, "quic://t:4433");
    EXPECT_EQ(l2.tunnel_ibkr_host, "gw");
    EXPECT_TRUE(l2.broker_tunnel && l2.luld_enabled);
    EXPECT_EQ(l2.market_data_source, "broker");
    EXPECT_EQ(l2.depth, 22u);
    EXPECT_EQ(s.file_config(), s.held());
    EXPECT_EQ(s.file_text()->find("k-1"), std::string::npos);
    // The key goes to the store under kL2 and never into the config file.
    EXPECT_EQ(s.store->get(kL2, "api-key"), std::optional<std::string>("k-1"));
    EXPECT_EQ(s.hotkey_events(), 0);

    // The mask keeps the key; the empty text deletes it (the older tool's entry is never touched).
    s.store->put(kLegacyL2, "api-key", "legacy");
    const int before = s.writes();
    EXPECT_EQ(s.call("save_l2_settings", l2_args(kMask)), "ok:null");
    // The mask performs no store write and leaves "k-1" in place.
    EXPECT_EQ(s.writes(), before);
    EXPECT_EQ(s.store->get(kL2, "api-key"), std::optional<std::string>("k-1"));
    EXPECT_EQ(s.call("save_l2_settings", l2_args("")), "ok:null");
    EXPECT_FALSE(s.store->get(kL2, "api-key").has_value());
    EXPECT_EQ(s.store->get(kLegacyL2, "api-key"), std::optional<std::string>("legacy"));
    // With the kL2 entry removed, load_l2_api_key falls back to the untouched fallback entry.
    EXPECT_EQ(core::load_l2_api_key(), std::optional<std::string>("legacy"));
    // Deleting a key that is not there succeeds silently.
    EXPECT_EQ(s.call("save_l2_settings", l2_args("")), "ok:null");
}

TEST(L2Settings, KeyStoreFailureIsLoggedAndAnswered) {
    // Captures messages from the "varnel2::config_cmds" logger so the warning and its text can be
    // checked.
    test::LogSink sink("varnel2::config_cmds", 8);

    for (const char* op : {"write", "remove"}) {
        SCOPED_TRACE(op);
        Settings s;
        s.store->put(kL2, "api-key", "old");
        s.store->fail(op, kL2, "api-key", StoreError::no_access("locked"));
        // write is exercised with a new key, and remove with the empty key, which is what deletes.
        const std::string key = std::string(op) == "write" ? "new-secret-key" : "";
        EXPECT_EQ(s.call("save_l2_settings", l2_args(key)),
                  "err:Failed to save API key: Couldn't access platform secure storage: locked");
        // A failed key write or remove leaves the stored key, the held configuration and the file
        // as they were.
        EXPECT_EQ(s.store->get(kL2, "api-key"), std::optional<std::string>("old"));
        EXPECT_EQ(s.held(), Varnel2Config::defaults());
        EXPECT_FALSE(s.file_text().has_value());

        auto lines = sink->last_raw(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        const std::string text(lines[0].payload.begin(), lines[0].payload.end());
        EXPECT_NE(text.find("locked"), std::string::npos) << text;
        // The warning names the store's reason but never contains the key that was being saved.
        EXPECT_EQ(text.find("new-secret-key"), std::string::npos) << text;
    }
}

TEST(L2Settings, FileFailureKeepsMemoryAndTheFeed) {
    Settings s;
    int starts = 0;
    // The feed starter is replaced by a counter, and the state is made to look like a running
    // feed, so only the file failure keeps the feed from restarting.
    auto prev = set_l2_feed_starter([&](AppPtr, StatePtr, std::string) -> boost::asio::awaitable<Result<void, std::string>> {
        ++starts;
        co_return Result<void, std::string>{};
    });
    *s.state->l2_symbol.lock_blocking() = "AAPL";
    *s.state->l2_connected.lock_blocking() = true;
    s.block_config_dir();
    const std::string answer = s.call("save_l2_settings", l2_args("k"));
    // Restored right after the call, so the counter lambda is not used past this test.
    set_l2_feed_starter(prev);
    // Unlike save_config, save_l2_settings passes the write error on without the "Failed to save
    // config: " prefix.
    EXPECT_TRUE(answer.starts_with("err:Failed to create config dir: ")) << answer;  // no prefix here
    EXPECT_EQ(s.held(), Varnel2Config::defaults());
    EXPECT_EQ(starts, 0);
    // The key was stored before the file write failed and is not undone.
    EXPECT_EQ(s.store->get(kL2, "api-key"), std::optional<std::string>("k"));  // stored before the write
}

// The feed is restarted only when a symbol is held and l2_connected is set; the starter runs once
// with the held symbol, its error becomes the answer, and the settings are kept either way.
TEST(L2Settings, RestartsARunningFeedOnce) {
    struct Run {
        const char* name;
        std::optional<std::string> symbol;
        bool connected;
        std::uint64_t rows;
        Result<void, std::string> start_result;
        std::string answer;
        std::vector<std::string> started;  // symbols the starter saw
        std::uint64_t rows_after;
    };
    std::vector<Run> runs;
    runs.push_back({"no symbol", std::nullopt, true, 5, {}, "ok:null", {}, 5});
    runs.push_back({"no feed", "aapl", false, 5, {}, "ok:null", {}, 5});
    // The held symbol goes to the starter as it is: the feed start trims it and raises the rows.
    runs.push_back({"running feed", "  aapl\t", true, 5, {}, "ok:null", {"  aapl\t"}, 5});
    runs.push_back({"many rows", "MSFT", true, 15, {}, "ok:null", {"MSFT"}, 15});
    runs.push_back({"start fails", "SPY", true, 10, Err{std::string("API key is required for quic-tunnel mode")},
                    "err:API key is required for quic-tunnel mode", {"SPY"}, 10});

    for (auto& run : runs) {
        SCOPED_TRACE(run.name);
        Settings s;
        std::vector<std::string> started;
        std::string protocol_seen;
        auto prev = set_l2_feed_starter(
            [&](AppPtr app, StatePtr st, std::string symbol) -> boost::asio::awaitable<Result<void, std::string>> {
                EXPECT_EQ(app.get(), s.shell.get());
                // The new settings are held (and no lock is held) when the feed starts.
                auto cfg = co_await st->config.lock();
                protocol_seen = cfg->l2.protocol;
                started.push_back(symbol);
                co_return run.start_result;
            });
        *s.state->l2_symbol.lock_blocking() = run.symbol;
        *s.state->l2_connected.lock_blocking() = run.connected;
        *s.state->depth_rows.lock_blocking() = run.rows;
        EXPECT_EQ(s.call("save_l2_settings", l2_args("k")), run.answer);
        set_l2_feed_starter(prev);
        EXPECT_EQ(started, run.started);
        if (!started.empty()) {
            // The starter saw "QUIC", so the new settings were held before the restart began.
            EXPECT_EQ(protocol_seen, "QUIC");
        }
        // The command itself leaves depth_rows as it was, in every run.
        EXPECT_EQ(*s.state->depth_rows.lock_blocking(), run.rows_after);
        // Whatever the feed did, the settings are stored and saved.
        EXPECT_EQ(s.held().l2.protocol, "QUIC");
        EXPECT_EQ(s.file_config().l2.protocol, "QUIC");
    }
}

// ---- interface settings -------------------------------------------------------------------------

TEST(UiSettings, ThemeRulesAndAnswer) {
    Settings s;
    // Defaults: a 60-second splash timeout, no theme, no automatic broker connection.
    EXPECT_EQ(s.call("get_ui_settings"), R"(ok:{"splash_timeout_secs":60,"theme":null,"auto_connect_broker":false})");
    EXPECT_EQ(s.call("save_theme", R"({"theme":"dark"})"), "ok:null");
    EXPECT_EQ(s.call("get_ui_settings"), R"(ok:{"splash_timeout_secs":60,"theme":"dark","auto_connect_broker":false})");
    // save_theme sets the root theme, and get_ui_settings reports it when no [ui] theme exists.
    EXPECT_EQ(s.file_config().theme, std::optional<std::string>("dark"));
    // Texts that only look like "default" are themes of their own.
    for (const char* t : {" default", "Default"}) {
        EXPECT_EQ(s.call("save_theme", nlohmann::json{{"theme", t}}.dump()), "ok:null");
        EXPECT_EQ(s.held().theme, std::optional<std::string>(t));
    }
    // Each case first sets "x", so clearing starts from a set theme; "" and "default" remove the
    // theme from memory and the file alike.
    for (const char* t : {"", "default"}) {
        SCOPED_TRACE(t);
        ASSERT_EQ(s.call("save_theme", R"({"theme":"x"})"), "ok:null");
        EXPECT_EQ(s.call("save_theme", nlohmann::json{{"theme", t}}.dump()), "ok:null");
        EXPECT_FALSE(s.held().theme.has_value());
        EXPECT_EQ(s.file_text()->find("theme"), std::string::npos) << *s.file_text();
    }
    // Theme saves emit no hotkey event.
    EXPECT_EQ(s.hotkey_events(), 0);

    // A [ui] theme, even an empty one, wins over the root theme in get_ui_settings only.
    Settings u(config_from("theme = \"root\"\n[broker]\nbase_url = \"u\"\n[ui]\ntheme = \"\"\nsplash_timeout_secs = 0\n"
                           "auto_connect_broker = true\n"));
    EXPECT_EQ(u.call("get_ui_settings"), R"(ok:{"splash_timeout_secs":0,"theme":"","auto_connect_broker":true})");
    EXPECT_EQ(u.call("save_theme", R"({"theme":"third"})"), "ok:null");
    EXPECT_EQ(u.call("get_ui_settings"), R"(ok:{"splash_timeout_secs":0,"theme":"","auto_connect_broker":true})");
    EXPECT_NE(u.call("get_config").find(R"("theme":"third")"), std::string::npos);
}

TEST(UiSettings, FailedThemeSaveKeepsTheOldTheme) {
    Settings s(config_from("theme = \"dark\"\n[broker]\nbase_url = \"u\"\n"));
    // Saving order settings first puts a config file on disk to compare against after the failed
    // write.
    ASSERT_EQ(s.call("save_order_settings",
                     R"({"settings":["limit",1,"DAY",0,"limit",0]})"), "ok:null");  // a file on disk
    const std::string on_disk = *s.file_text();
    {
        // While the limit object is in scope, writing the config fails, as the error check shows.
        testing_support::FileSizeLimit limit(16);
        const std::string answer = s.call("save_theme", R"({"theme":"light"})");
        EXPECT_TRUE(answer.starts_with("err:Failed to save config: Failed to write config: ")) << answer;
    }
    // The failed save leaves the held theme at "dark" and the file byte for byte as it was.
    EXPECT_EQ(s.held().theme, std::optional<std::string>("dark"));
    EXPECT_EQ(*s.file_text(), on_disk);
    // The next unrelated save writes the theme the user was shown, not the one that failed.
    ASSERT_EQ(s.call("save_hotkeys", R"({"hotkeys":[]})"), "ok:null");
    EXPECT_EQ(s.file_config().theme, std::optional<std::string>("dark"));
}

// close_window ends the application with exit code 0, emitting no event and writing no file.
TEST(UiSettings, CloseWindowExitsWithZero) {
    Settings s;
    EXPECT_EQ(s.call("close_window"), "ok:null");
    EXPECT_EQ(s.shell->exit_codes(), std::vector<int>{0});
    EXPECT_TRUE(s.shell->emitted().empty());
    EXPECT_FALSE(s.file_text().has_value());
}

// ---- order settings -----------------------------------------------------------------------------

TEST(OrderSettings, DefaultsSaveAndFailure) {
    // Order values are not checked against any list: "bogus" and "IOC2" are stored, and the
    // integer quantity comes back as 5.0.
    Settings s;
    EXPECT_EQ(s.call("get_order_settings"),
              R"(ok:{"default_order_type":"limit","default_quantity":1.0,"default_tif":"DAY",)"
              R"("default_price_offset":0.0,"close_order_type":"limit","close_price_offset":0.0})");
    const std::string saved =
        R"({"default_order_type":"bogus","default_quantity":5,"default_tif":"IOC2","default_price_offset":0.05,)"
        R"("close_order_type":"market","close_price_offset":-0.25})";
    EXPECT_EQ(s.call("save_order_settings", R"({"settings":)" + saved + "}"), "ok:null");
    EXPECT_EQ(s.call("get_order_settings"),
              R"(ok:{"default_order_type":"bogus","default_quantity":5.0,"default_tif":"IOC2",)"
              R"("default_price_offset":0.05,"close_order_type":"market","close_price_offset":-0.25})");
    EXPECT_EQ(s.file_config().orders, s.held().orders);
    EXPECT_EQ(s.hotkey_events(), 0);

    const std::string on_disk = *s.file_text();
    const OrderConfig before = s.held().orders;
    {
        testing_support::FileSizeLimit limit(16);
        const std::string answer = s.call("save_order_settings", R"({"settings":["x",9,"GTC",1,"x",1]})");
        // save_order_settings passes the write error on with no "Failed to save config: " prefix.
        EXPECT_TRUE(answer.starts_with("err:Failed to write config: ")) << answer;  // no prefix
    }
    // The failed save leaves both the held orders and the file unchanged.
    EXPECT_EQ(s.held().orders, before);
    EXPECT_EQ(*s.file_text(), on_disk);
}

// ---- hotkeys ------------------------------------------------------------------------------------

TEST(Hotkeys, BuiltInListEmptyListAndFailure) {
    // With nothing saved the built-in list of six bindings is answered.
    Settings s;
    EXPECT_EQ(s.call("get_hotkeys"), "ok:" + write_hotkey_list(core::default_hotkeys()));
    EXPECT_EQ(core::default_hotkeys().size(), 6u);

    EXPECT_EQ(s.call("save_hotkeys", R"({"hotkeys":[]})"), "ok:null");
    EXPECT_EQ(s.call("get_hotkeys"), "ok:[]");
    // An empty list is written explicitly as "hotkeys = []", so a later start reads it as empty.
    EXPECT_TRUE(s.file_config().hotkeys.empty());  // the next start reads an empty list too
    EXPECT_NE(s.file_text()->find("hotkeys = []"), std::string::npos);

    const std::string list = R"({"hotkeys":[{"key":"Alt+1","action":"limit_buy","quantity":100}]})";
    EXPECT_EQ(s.call("save_hotkeys", list), "ok:null");
    // Two successful saves, two hotkey events.
    EXPECT_EQ(s.hotkey_events(), 2);
    const std::string on_disk = *s.file_text();

    // Records are cleared so hotkey_events below counts only the failed save.
    s.shell->clear_records();
    {
        testing_support::FileSizeLimit limit(16);
        const std::string answer = s.call("save_hotkeys", R"({"hotkeys":[["F9","cancel_all"]]})");
        EXPECT_TRUE(answer.starts_with("err:Failed to write config: ")) << answer;
    }
    // A failed save emits no event and keeps the previous list in memory and on disk.
    EXPECT_EQ(s.hotkey_events(), 0);
    EXPECT_EQ(*s.file_text(), on_disk);
    EXPECT_EQ(s.call("get_hotkeys"),
              R"(ok:[{"key":"Alt+1","action":"limit_buy","quantity":100.0,"price_offset":null}])");
}

// Eight saves started together, each with one binding; all succeed with one event each, and
// whichever ran last, the held list and the file agree.
TEST(Hotkeys, SavesInQuickSuccessionEndWithTheLastLock) {
    Settings s;
    std::vector<std::shared_ptr<RecordingResponder>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(s.start("save_hotkeys", R"({"hotkeys":[{"key":"K)" + std::to_string(i) + R"(","action":"a"}]})"));
    for (auto& c : calls) {
        auto a = c->wait();
        ASSERT_TRUE(a && a->ok);
    }
    EXPECT_EQ(s.hotkey_events(), 8);
    // Whichever took the lock last, memory and file agree.
    EXPECT_EQ(s.file_config().hotkeys, s.held().hotkeys);
    ASSERT_EQ(s.held().hotkeys.size(), 1u);
}

// ---- a keyring that does not answer -------------------------------------------------------------

// Reads wait until released, as a locked keyring's unlock prompt would make them.
class StalledStore final : public core::SecretBackend {
public:
    // Every read blocks until release() and then fails with no_access, so commands waiting on it
    // go on with empty values; writes and removes succeed at once.
    Result<std::string, StoreError> read(std::string_view, std::string_view) override {
        std::unique_lock lk(mu_);
        ++waiting_;
        // Wakes wait_for_readers so it can see the new count of blocked readers.
        cv_.notify_all();
        cv_.wait(lk, [&] { return released_; });
        return Err{StoreError::no_access("timed out")};
    }
    Result<void, StoreError> write(std::string_view, std::string_view, std::string_view) override { return {}; }
    Result<void, StoreError> remove(std::string_view, std::string_view) override { return {}; }
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // Waits up to 10 seconds for n reads to be blocked; returns false on timeout so the test can
    // stop instead of hanging.
    bool wait_for_readers(int n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waiting_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool released_ = false;
};

// Two commands are left blocked in store reads while others run; the Release guard releases the
// store on any exit, even a failed ASSERT, so the blocked reads can return.
TEST(SlowKeyring, OtherSettingsCommandsGoOn) {
    Settings s;
    auto stalled = std::make_shared<StalledStore>();
    core::set_secret_backend(stalled);
    struct Release {
        std::shared_ptr<StalledStore> s;
        ~Release() { s->release(); }
    } release{stalled};

    auto config = s.start("get_config");
    auto l2 = s.start("get_l2_settings");
    ASSERT_TRUE(stalled->wait_for_readers(2));

    // With both reads stuck, every command that needs the configuration still answers.
    EXPECT_EQ(s.call("save_hotkeys", R"({"hotkeys":[]})"), "ok:null");
    EXPECT_EQ(s.call("get_order_settings").substr(0, 3), "ok:");
    EXPECT_EQ(s.call("save_theme", R"({"theme":"dark"})"), "ok:null");
    EXPECT_EQ(s.call("get_ui_settings").substr(0, 3), "ok:");
    // Both stalled commands are still unanswered.
    EXPECT_FALSE(config->answer().has_value());
    EXPECT_FALSE(l2->answer().has_value());

    stalled->release();
    auto a = config->wait();
    ASSERT_TRUE(a && a->ok);
    // Released reads fail, so the credentials come back empty.
    EXPECT_NE(a->text.find(R"("username":"","password":"")"), std::string::npos);
    // The answer has the theme saved during the stall, so get_config reads the configuration after
    // its credential reads finish.
    EXPECT_NE(a->text.find(R"("theme":"dark")"), std::string::npos);
    auto b = l2->wait();
    ASSERT_TRUE(b && b->ok);
    // The failed key read is answered as an empty api_key.
    EXPECT_NE(b->text.find(R"("api_key":"")"), std::string::npos);
}

}  // namespace
}  // namespace varnel::app::settings_test
