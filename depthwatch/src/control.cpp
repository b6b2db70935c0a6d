/*
 * Turns control requests into JSON text and judges service replies without building a JSON tree.
 * control_message fills one object through message_object. For WebSocket it uses nlohmann::json,
 * where member names come out sorted; for QUIC it uses ordered_json, which keeps the order of
 * assignment, and adds a line feed. Each reply check first looks for the quoted member name as
 * plain text. It then runs MemberProbe over the line, which tracks nesting depth and records the
 * kind and string value of one member of the top-level object.
 */
#include "depthwatch/src/control.hpp"

#include <nlohmann/json.hpp>

namespace varnel::depthwatch {

namespace {

// One switch serves both writers. With ordered_json, the order of the assignments below is the
// output order, so "action" always comes first; with json, the order is sorted regardless.
template <class Json>
Json message_object(ControlKind kind, const ControlValues& v, bool quic) {
    // Built from std::string copies: the writer escapes, and replaces bytes that are not UTF-8.
    Json j = Json::object();
    // Copied once for the four kinds that carry a symbol; Auth and Pong leave it unused.
    const std::string symbol(v.symbol);
    switch (kind) {
        case ControlKind::Auth:
            j["action"] = "auth";
            j["api_key"] = std::string(v.api_key);
            break;
        case ControlKind::Subscribe:
            j["action"] = "subscribe";
            j["symbol"] = symbol;
            break;
        case ControlKind::SubscribeL1:
            j["action"] = "subscribe_l1";
            j["symbol"] = symbol;
            break;
        case ControlKind::SubscribeLuld:
            j["action"] = "subscribe_luld";
            j["symbol"] = symbol;
            break;
        // Only QUIC needs the branch order. With symbol "X" and depth 10, QUIC writes
        // {"action":"set_depth","symbol":"X","depth":10}, while WebSocket sorts to
        // {"action":"set_depth","depth":10,"symbol":"X"} whichever branch runs.
        case ControlKind::SetDepth:
            j["action"] = "set_depth";
            if (quic) {
                j["symbol"] = symbol;
                j["depth"] = v.depth;
            } else {
                j["depth"] = v.depth;
                j["symbol"] = symbol;
            }
            break;
        case ControlKind::Pong:
            j["action"] = "pong";
            break;
    }
    return j;
}

// Reads one JSON text without building it, tracking nesting and keeping one member of the
// top-level object.
class MemberProbe : public nlohmann::json_sax<nlohmann::json> {
public:
    // None means the member never appeared. False is kept apart from true, numbers, binary and
    // containers (all Other), so the reply checks can reject false and null but accept the rest.
    enum class Seen { None, String, Null, False, Other };

    explicit MemberProbe(std::string_view member) : member_(member) {}

    bool top_object = false;
    Seen seen = Seen::None;
    std::string value;
    bool too_deep = false;

    // null is reported apart from every other scalar so the reply checks can reject a null member.
    bool null() override { return scalar(Seen::Null, {}); }
    bool boolean(bool b) override { return scalar(b ? Seen::Other : Seen::False, {}); }
    bool number_integer(number_integer_t) override { return scalar(Seen::Other, {}); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Seen::Other, {}); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Seen::Other, {}); }
    bool string(string_t& s) override { return scalar(Seen::String, s); }
    bool binary(binary_t&) override { return scalar(Seen::Other, {}); }
    bool start_object(std::size_t) override {
        // Set only when the outermost value is an object. A top-level array leaves it false, so no
        // member is probed.
        if (depth_ == 0) top_object = true;
        mark_container();
        return push();
    }
    // Recomputed on every key, so only a key directly inside the top-level object arms the
    // capture. With a duplicate member name, the last value wins.
    bool key(string_t& k) override {
        want_ = depth_ == 1 && top_object && k == member_;
        return true;
    }
    bool end_object() override { return pop(); }
    bool start_array(std::size_t) override {
        mark_container();
        return push();
    }
    bool end_array() override { return pop(); }
    // Returning false stops the parse, and sax_parse then reports failure instead of throwing.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool scalar(Seen kind, std::string_view s) {
        if (want_ && depth_ == 1) {
            seen = kind;
            value.assign(s);
        }
        want_ = false;
        return true;
    }
    // A container as the wanted member's value counts as Other with no text. The check runs before
    // push raises the depth.
    void mark_container() {
        if (want_ && depth_ == 1) {
            seen = Seen::Other;
            value.clear();
        }
        want_ = false;
    }
    bool push() {
        // The 65th open container fails the parse, so probe returns false and the text counts as
        // not JSON.
        if (++depth_ > kServiceTextMaxDepth) {
            too_deep = true;
            return false;
        }
        return true;
    }
    bool pop() {
        --depth_;
        return true;
    }

    std::string_view member_;
    int depth_ = 0;
    bool want_ = false;
};

// False when the text is not one JSON value (or nests too deep).
bool probe(std::string_view text, MemberProbe& p) {
    // strict=true requires the whole text to be exactly one value with nothing after it; comments
    // are not accepted.
    return nlohmann::json::sax_parse(text.begin(), text.end(), &p, nlohmann::json::input_format_t::json, true, false);
}

}  // namespace

std::string control_message(ControlKind kind, ControlTransport transport, const ControlValues& values) {
    // Invalid UTF-8 in the symbol or key is written as the replacement character instead of making
    // dump throw.
    constexpr auto replace = nlohmann::json::error_handler_t::replace;
    if (transport == ControlTransport::WebSocket) {
        // std::map members: ascending byte order of the names.
        return message_object<nlohmann::json>(kind, values, false).dump(-1, ' ', false, replace);
    }
    // An indent of -1 gives one compact line, so the added line feed is the only one in the
    // message.
    std::string line = message_object<nlohmann::ordered_json>(kind, values, true).dump(-1, ' ', false, replace);
    line.push_back('\n');
    return line;
}

// Examples: {"ok":false} and {"ok":null} are refused. {"status":"ok"} is accepted, since the text
// matches but the member is absent. {"ok":0} and a line that fails to parse are also accepted.
bool auth_reply_accepted(std::string_view line) {
    if (line.find("\"ok\"") == std::string_view::npos) return false;
    MemberProbe p("ok");
    if (probe(line, p) && p.top_object && (p.seen == MemberProbe::Seen::False || p.seen == MemberProbe::Seen::Null))
        return false;
    return true;
}

// Same rule as auth_reply_accepted: {"connected":false} is refused, and {"connected":1} or a line
// that is not JSON is accepted.
bool service_reply_accepted(std::string_view line) {
    if (line.find("\"connected\"") == std::string_view::npos) return false;
    MemberProbe p("connected");
    if (probe(line, p) && p.top_object && (p.seen == MemberProbe::Seen::False || p.seen == MemberProbe::Seen::Null))
        return false;
    return true;
}

// The comparison is case-sensitive, so {"type":"ping"} is Unknown. So are [1] and {"type":5},
// while text nested past the depth limit is NotJson.
ServiceText classify_service_text(std::string_view text) {
    MemberProbe p("type");
    if (!probe(text, p)) return ServiceText::NotJson;
    if (p.top_object && p.seen == MemberProbe::Seen::String) {
        if (p.value == "Ping") return ServiceText::Ping;
        if (p.value == "Status") return ServiceText::Status;
    }
    return ServiceText::Unknown;
}

}  // namespace varnel::depthwatch
