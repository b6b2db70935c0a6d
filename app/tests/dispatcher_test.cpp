// The dispatcher's argument rules and texts, driven through the real dispatcher with a fake shell.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/src/build_info.hpp"
#include "app/src/dispatcher.hpp"
#include "app/src/runtime_access.hpp"
#include "app/src/shared_state.hpp"
#include "core/tests/support/config_env.hpp"
#include "testing/src/fake_secret_store.hpp"
#include "testing/src/fake_shell.hpp"

namespace varnel::app {
namespace {

using testing::FakeShell;
using testing::make_invoke;
using testing::RecordingResponder;

// No handler run here may touch a real user's files: the process gets its own home.
class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("varnel2-dispatch-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "config");
        ::setenv("HOME", dir_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::unsetenv("APPDATA");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

private:
    std::filesystem::path dir_;
};
const auto* const kPrivateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

// The decoded arguments as one JSON array, for comparing with the table.
nlohmann::json describe(const std::vector<ArgValue>& values) {
    auto out = nlohmann::json::array();
    for (const auto& v : values) {
        std::visit(
            [&](const auto& x) {
                using X = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<X, std::optional<double>>)
                    out.push_back(x ? nlohmann::json(*x) : nlohmann::json(nullptr));
                else
                    out.push_back(nlohmann::json(x));
            },
            v);
    }
    return out;
}

struct Dispatch {
    // The settings commands write a configuration file and the credential store: keep both private.
    testing_support::TempHome home;
    std::shared_ptr<core::SecretBackend> real_store = core::secret_backend();
    std::shared_ptr<FakeShell> shell = FakeShell::with_main_window();
    shell::Dispatcher dispatcher = make_dispatcher(command_executor);

    Dispatch() {
        core::set_secret_backend(std::make_shared<testing::FakeSecretStore>());
        setup_app(shell, Varnel2Config::defaults());
    }
    ~Dispatch() { core::set_secret_backend(real_store); }

    RecordingResponder::Answer call(const std::string& command, const std::string& args) {
        auto fi = make_invoke(command, args);
        dispatcher(shell, std::move(fi.invoke));
        auto a = fi.responder->wait(std::chrono::seconds(10));
        EXPECT_TRUE(a.has_value()) << command << " was not answered";
        EXPECT_EQ(fi.responder->answer_count(), 1) << command;
        return a.value_or(RecordingResponder::Answer{false, "<no answer>"});
    }
};

// The commands' own behaviour belongs to their handlers; this table fixes what the dispatcher does:
// names, argument decoding and argument errors (raised before any handler runs).
struct Case {
    const char* command;
    const char* args;
    // "ok:<json>" or "err:<text>": the answer through the dispatcher. Empty for a call that decodes
    // and would run its handler: then only `decoded` is checked, and no handler runs.
    std::string answer;
    // The decoded arguments (JSON array) when decoding succeeds.
    const char* decoded = "";
};

const std::string kDecodes;  // decodes; the handler's answer is not this table's business

std::string err_args(const char* key, const char* cmd, const std::string& reason) {
    return "err:invalid args `" + std::string(key) + "` for command `" + cmd + "`: " + reason;
}

std::string missing(const char* key, const char* cmd) {
    return err_args(key, cmd, std::string("command ") + cmd + " missing required key " + key);
}

TEST(Dispatcher, ArgumentRulesAndTexts) {
    static const std::string too_deep = "{\"hotkeys\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
    const std::string version = "ok:" + nlohmann::json(std::string(build_text())).dump();
    const std::vector<Case> cases = {
        // Names match exactly; anything else is not found, with the name as sent.
        {"place_orders", "{}", "err:Command place_orders not found"},
        {"Place_Order", "{}", "err:Command Place_Order not found"},
        {"", "{}", "err:Command  not found"},
        // Optional floats: missing or null give none; integers become floats.
        {"place_order", R"({"symbol":"aapl","side":"BUY","orderType":"LIMIT","quantity":10,"tif":"DAY"})",
         kDecodes, R"(["aapl","BUY","LIMIT",10.0,null,null,"DAY"])"},
        {"place_order",
         R"({"symbol":"A","side":"SELL","orderType":"STOP_LIMIT","quantity":2.5,"price":null,"stopPrice":null,"tif":"GTC"})",
         kDecodes, R"(["A","SELL","STOP_LIMIT",2.5,null,null,"GTC"])"},
        {"place_order",
         R"({"symbol":"A","side":"SELL","orderType":"STOP_LIMIT","quantity":1,"price":12.5,"stopPrice":12,"tif":"DAY"})",
         kDecodes, R"(["A","SELL","STOP_LIMIT",1.0,12.5,12.0,"DAY"])"},
        {"place_order", R"({"symbol":"A","side":"BUY","orderType":"LIMIT","quantity":"10","tif":"DAY"})",
         err_args("quantity", "place_order", R"(invalid type: string "10", expected f64)")},
        {"place_order", R"({"symbol":"A","side":"BUY","orderType":"LIMIT","quantity":1,"price":"1.5","tif":"DAY"})",
         err_args("price", "place_order", R"(invalid type: string "1.5", expected f64)")},
        {"place_order", R"({"symbol":"A","side":"BUY","orderType":"LIMIT","quantity":1,"stopPrice":true,"tif":"DAY"})",
         err_args("stopPrice", "place_order", "invalid type: boolean `true`, expected f64")},
        // The first bad argument in decoding order is the one reported.
        {"place_order", R"({"symbol":"A","orderType":"LIMIT","quantity":1})", missing("side", "place_order")},
        {"place_order", R"({"symbol":7,"quantity":"x"})",
         err_args("symbol", "place_order", "invalid type: integer `7`, expected a string")},
        // A JSON array has no keys; a body that is not JSON at all is a raw byte body.
        {"place_order", R"(["A","BUY"])", missing("symbol", "place_order")},
        {"switch_account", "not json",
         err_args("accountId", "switch_account",
                  "command switch_account expected a value for key accountId but the IPC call used a bytes payload")},
        {"place_order", "\x01\x02",
         err_args("symbol", "place_order",
                  "command place_order expected a value for key symbol but the IPC call used a bytes payload")},
        // Keys are case-sensitive; extra keys are ignored.
        {"cancel_order", R"({"orderchainid":"1"})", missing("orderChainId", "cancel_order")},
        {"cancel_order", R"({"orderChainId":"77","extra":[1,2]})", kDecodes, R"(["77"])"},
        {"close_position", R"({"positionCode":"P1"})", missing("symbol", "close_position")},
        {"close_symbol_position", R"({"symbol":"A","fraction":0.5})", kDecodes, R"(["A",0.5,null])"},
        {"close_symbol_position", R"({"symbol":"A","fraction":"half"})",
         err_args("fraction", "close_symbol_position", R"(invalid type: string "half", expected f64)")},
        {"search_symbol", R"({"query":null})",
         err_args("query", "search_symbol", "invalid type: null, expected a string")},
        // Lists of text.
        {"subscribe_quotes", R"({"symbols":["AAPL","MSFT"]})", kDecodes, R"([["AAPL","MSFT"]])"},
        {"subscribe_quotes", R"({"symbols":[]})", kDecodes, R"([[]])"},
        {"subscribe_quotes", R"({"symbols":"AAPL"})",
         err_args("symbols", "subscribe_quotes", R"(invalid type: string "AAPL", expected a sequence)")},
        {"subscribe_quotes", R"({"symbols":["AAPL",1]})",
         err_args("symbols", "subscribe_quotes", "invalid type: integer `1`, expected a string")},
        // 64-bit signed integers: fractions refused, negatives pass, beyond the range refused.
        {"request_short_locate", R"({"symbol":"A","quantity":2.5,"destination":"X"})",
         err_args("quantity", "request_short_locate", "invalid type: floating point `2.5`, expected i64")},
        {"request_short_locate", R"({"symbol":"A","quantity":100.0,"destination":"X"})",
         err_args("quantity", "request_short_locate", "invalid type: floating point `100.0`, expected i64")},
        {"request_short_locate", R"({"symbol":"A","quantity":-5,"destination":"X"})", kDecodes,
         R"(["A",-5,"X"])"},
        {"request_short_locate", R"({"symbol":"A","quantity":9223372036854775807,"destination":"X"})",
         kDecodes, R"(["A",9223372036854775807,"X"])"},
        {"request_short_locate", R"({"symbol":"A","quantity":9223372036854775808,"destination":"X"})",
         err_args("quantity", "request_short_locate",
                  "invalid value: integer `9223372036854775808`, expected i64")},
        {"request_short_locate", R"({"symbol":"A","quantity":"5","destination":"X"})",
         err_args("quantity", "request_short_locate", R"(invalid type: string "5", expected i64)")},
        {"accept_short_locate", R"({"locateId":"L1"})", kDecodes, R"(["L1"])"},
        {"decline_short_locate", R"({})", missing("locateId", "decline_short_locate")},
        // Unsigned integers.
        {"set_l2_depth", R"({"depth":-1})",
         err_args("depth", "set_l2_depth", "invalid value: integer `-1`, expected usize")},
        {"set_l2_depth", R"({"depth":12.5})",
         err_args("depth", "set_l2_depth", "invalid type: floating point `12.5`, expected usize")},
        {"set_l2_depth", R"({"depth":20})", kDecodes, "[20]"},
        {"set_l2_depth", R"({"depth":0})", kDecodes, "[0]"},
        {"connect_l2", R"({"symbol":"A","depth":18446744073709551615})", kDecodes,
         R"(["A",18446744073709551615])"},
        {"connect_l2", R"({"depth":10})", missing("symbol", "connect_l2")},
        {"connect_l1", R"({"symbol":"spy"})", kDecodes, R"(["spy"])"},
        {"connect_symbol", R"({"symbol":["A"]})",
         err_args("symbol", "connect_symbol", "invalid type: sequence, expected a string")},
        {"diag_log", R"({"msg":{"a":1}})", err_args("msg", "diag_log", "invalid type: map, expected a string")},
        {"diag_log", R"({"msg":"hello"})", kDecodes, R"(["hello"])"},
        // Commands without keyed arguments ignore whatever body they get.
        {"connect_broker", R"([1,2,3])", kDecodes, "[]"},
        {"disconnect_broker", "not json", kDecodes, "[]"},
        {"get_trading_state", R"({"x":1})", kDecodes, "[]"},
        {"refresh", "{}", kDecodes, "[]"},
        {"get_session_orders", "{}", kDecodes, "[]"},
        {"get_version", "garbage", version, "[]"},
        {"get_version", R"({"any":"thing"})", version, "[]"},
        // Booleans.
        {"open_locator_panel", "{}", missing("alwaysOnTop", "open_locator_panel")},
        {"open_detached_panel", R"({"alwaysOnTop":"yes"})",
         err_args("alwaysOnTop", "open_detached_panel", R"(invalid type: string "yes", expected a boolean)")},
        {"open_detached_panel", R"({"alwaysOnTop":1})",
         err_args("alwaysOnTop", "open_detached_panel", "invalid type: integer `1`, expected a boolean")},
        {"save_l2_settings",
         R"({"remote":"r","apiKey":"k","protocol":"quic","quicUrl":"q","tunnelQuicUrl":"t","tunnelIbkrHost":"h","brokerTunnel":false,"luldEnabled":true,"marketDataSource":"ibkr"})",
         "ok:null", R"(["r","k","quic","q","t","h",false,true,"ibkr"])"},
        {"save_l2_settings",
         R"({"remote":"r","apiKey":"k","protocol":"quic","quicUrl":"q","tunnelQuicUrl":"t","tunnelIbkrHost":"h","luldEnabled":true})",
         missing("brokerTunnel", "save_l2_settings")},
        {"save_theme", R"({"theme":null})", err_args("theme", "save_theme", "invalid type: null, expected a string")},
        {"save_theme", "{}", missing("theme", "save_theme")},
        {"save_theme", R"({"theme":"dark"})", "ok:null", R"(["dark"])"},
        // Record arguments: present under their key, read by the record's own rules.
        {"save_config", "{}", missing("config", "save_config")},
        {"save_config", R"({"config":{"a":1}})", err_args("config", "save_config", "missing field `base_url`"),
         R"([{"a":1}])"},
        {"save_order_settings", R"({"other":1})", missing("settings", "save_order_settings")},
        {"save_hotkeys", R"({"hotkeys":[]})", "ok:null", "[[]]"},
        // A record names each field once, at any depth.
        {"save_order_settings", R"({"settings":{"default_tif":"DAY","default_tif":"GTC"}})",
         err_args("settings", "save_order_settings", "duplicate field `default_tif`")},
        {"save_hotkeys", R"({"hotkeys":[{"key":"F1","action":"a","key":"F2"}]})",
         err_args("hotkeys", "save_hotkeys", "duplicate field `key`")},
        // Deeper than the core parser's limit: never read at all.
        {"save_hotkeys", too_deep.c_str(),
         err_args("hotkeys", "save_hotkeys",
                  "command save_hotkeys expected a value for key hotkeys but the IPC call used a bytes payload")},
    };

    Dispatch d;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        if (!c.answer.empty()) {
            auto a = d.call(c.command, c.args);
            EXPECT_EQ((a.ok ? "ok:" : "err:") + a.text, c.answer);
        }
        if (*c.decoded) {
            auto cmd = find_command(c.command);
            ASSERT_TRUE(cmd.has_value());
            auto decoded = decode_args(command_info(*cmd), c.args);
            ASSERT_TRUE(decoded.ok()) << decoded.error();
            EXPECT_EQ(describe(decoded.value()), nlohmann::json::parse(c.decoded));
        }
    }
}

TEST(Dispatcher, TableHoldsTheFortyTwoNamesInOrder) {
    std::set<std::string_view> names;
    int at_once = 0;
    for (std::size_t i = 0; i < kCommandTable.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(kCommandTable[i].command), i) << kCommandTable[i].name;
        names.insert(kCommandTable[i].name);
        at_once += kCommandTable[i].at_once;
    }
    EXPECT_EQ(names.size(), 42u);
    EXPECT_EQ(at_once, 6);
    // Every name is handled and no other: tasks go to an executor that never runs, so no handler
    // of a task command runs here.
    boost::asio::io_context held;
    const ExecutorSource never = [&] { return boost::asio::any_io_executor(held.get_executor()); };
    auto shell = FakeShell::with_main_window();
    setup_app(shell, Varnel2Config::defaults());
    for (const auto& info : kCommandTable) {
        if (info.command == Command::toggle_debug) continue;  // flips a process-wide switch
        auto fi = make_invoke(std::string(info.name), R"({"alwaysOnTop":false})");
        EXPECT_TRUE(invoke_handler(shell, fi.invoke, never)) << info.name;
        EXPECT_EQ(fi.responder->answer().has_value(), info.at_once) << info.name;
    }
    for (const char* other : {"plugin:event|listen", "get_versions", "GET_VERSION", "get_version "}) {
        auto fi = make_invoke(other);
        EXPECT_FALSE(invoke_handler(shell, fi.invoke, never)) << other;
        EXPECT_FALSE(fi.responder->answer().has_value());
        EXPECT_EQ(fi.invoke.command, other);  // left untouched
    }
}

TEST(Dispatcher, CloseWindowExitsWithZero) {
    Dispatch d;
    auto a = d.call("close_window", "{}");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(d.shell->exit_codes(), std::vector<int>{0});
}

TEST(Dispatcher, SynchronousCommandsAnswerWhileTasksWait) {
    // Tasks go to an executor that does not run yet: they stay pending, and the synchronous command
    // is answered inside the dispatcher call all the same.
    boost::asio::io_context held;
    auto shell = FakeShell::with_main_window();
    setup_app(shell, Varnel2Config::defaults());
    auto dispatcher = make_dispatcher([&] { return boost::asio::any_io_executor(held.get_executor()); });

    std::vector<std::shared_ptr<RecordingResponder>> refreshes;
    for (int i = 0; i < 5; ++i) {
        auto fi = make_invoke("refresh");
        refreshes.push_back(fi.responder);
        dispatcher(shell, std::move(fi.invoke));
    }
    auto version = make_invoke("get_version");
    dispatcher(shell, std::move(version.invoke));
    ASSERT_TRUE(version.responder->answer().has_value());
    for (auto& r : refreshes) EXPECT_FALSE(r->answer().has_value());

    held.run();
    for (auto& r : refreshes) {
        ASSERT_TRUE(r->answer().has_value());
        EXPECT_EQ(r->answer_count(), 1);
    }
}

TEST(Dispatcher, CommandsNeedingTheStateFailWithoutIt) {
    auto shell = FakeShell::with_main_window();  // no setup_app: nothing registered
    auto dispatcher = make_dispatcher(command_executor);
    auto needs_state = make_invoke("get_trading_state");
    dispatcher(shell, std::move(needs_state.invoke));
    auto a = needs_state.responder->wait();
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->ok);
    EXPECT_NE(a->text.find("`get_trading_state`"), std::string::npos) << a->text;

    // A command that takes no state still runs.
    auto no_state = make_invoke("diag_log", R"({"msg":"dispatcher test"})");
    dispatcher(shell, std::move(no_state.invoke));
    auto b = no_state.responder->wait();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->text.find("not registered"), std::string::npos) << b->text;
}

}  // namespace
}  // namespace varnel::app
