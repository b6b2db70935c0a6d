#pragma once
// Text-level pieces of the push stream: splitting one WebSocket text message into its framing
// parts, and the character counting used by the log lines. No JSON here.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core::dxtrade::ws {

// The parts of one push text message, in order, as the classifier sees them.
//
// The connector writes every payload as "<length>|<payload>" (Atmosphere's track-message-size),
// and several payloads may follow one another in one text message. A length prefix is read and
// exactly that many characters are taken as one payload, so a '|' inside a JSON text or two
// payloads written back to back stay intact. A payload that is not JSON (the handshake's
// "<tracking id>|<heartbeat>|<padding>|") is split at '|' like unframed text. Where no usable
// length prefix is present the text is split at every '|'.
//
// Lengths are counted in characters (code points); a count in UTF-16 code units (what the
// connector's own client counts) or in bytes is accepted where only that one ends on a boundary
// (the end of the text, a '|' or the next length prefix). A length that fits none of these is
// not a prefix: its digits become a part of their own and splitting goes on at '|'.
//
// Parts may be empty. Views point into `text`.
std::vector<std::string_view> split_ws_parts(std::string_view text);

// Calls `fn(part)` for every part split_ws_parts would return, without building the list.
template <class Fn>
void for_each_ws_part(std::string_view text, Fn&& fn);

// Number of characters (code points) in UTF-8 text; a byte that starts no well-formed sequence
// counts as one character.
std::size_t count_chars(std::string_view text) noexcept;

// The text cut to its first `max_chars` characters, never inside a character.
std::string_view cut_chars(std::string_view text, std::size_t max_chars) noexcept;

namespace detail {
// Parses a length prefix at the start of `rest` ("<digits>|..."). On success returns the end of
// the payload (offset into `rest`) and sets `payload_begin`; otherwise returns npos.
// `budget` bounds the bytes that counting characters may walk over one whole message: prefixes
// that keep pointing at no boundary must not make splitting quadratic. Framed messages as the
// connector writes them walk each byte once or twice.
std::size_t framed_payload_end(std::string_view rest, std::size_t& payload_begin, std::size_t& budget) noexcept;
bool payload_is_json(std::string_view payload) noexcept;
}  // namespace detail

template <class Fn>
void for_each_ws_part(std::string_view text, Fn&& fn) {
    std::size_t pos = 0;
    const std::size_t n = text.size();
    std::size_t budget = 4 * n + 64;
    while (true) {
        std::size_t begin = 0;
        const std::size_t end = detail::framed_payload_end(text.substr(pos), begin, budget);
        if (end != std::string_view::npos) {
            const std::string_view payload = text.substr(pos + begin, end - begin);
            if (detail::payload_is_json(payload)) {
                fn(payload);
            } else {
                std::size_t p = 0;
                while (true) {
                    const std::size_t bar = payload.find('|', p);
                    fn(payload.substr(p, bar == std::string_view::npos ? std::string_view::npos : bar - p));
                    if (bar == std::string_view::npos) break;
                    p = bar + 1;
                }
            }
            pos += end;
            if (pos >= n) return;
            if (text[pos] == '|') ++pos;  // a separator may follow a payload
            continue;
        }
        const std::size_t bar = text.find('|', pos);
        if (bar == std::string_view::npos) {
            fn(text.substr(pos));
            return;
        }
        fn(text.substr(pos, bar - pos));
        pos = bar + 1;
    }
}

}  // namespace varnel::core::dxtrade::ws
