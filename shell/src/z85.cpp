/*
 * Converts bytes to Z85 text and back, four bytes to five characters, and draws and compares the
 * bridge's invoke key. A table built at compile time from the same alphabet maps each character
 * back to its digit. draw_invoke_key relies on z85_encode, so a change to the alphabet changes the
 * text of every key.
 */
#include "shell/src/z85.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace varnel::shell {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
static_assert(kAlphabet.size() == 85);

constexpr std::array<int, 256> make_decode_table() {
    std::array<int, 256> table{};
    // Every entry starts at -1, so any character outside the alphabet is refused rather than read
    // as digit 0.
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                              (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
        char group[5];
        // Fills the group from its last character back, so the most significant digit comes first:
        // bytes 00 00 00 01 give value 1 and the text "00001".
        for (int j = 4; j >= 0; --j) {
            group[j] = kAlphabet[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text) {
    if (text.size() % 5 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 5 * 4);
    for (std::size_t i = 0; i < text.size(); i += 5) {
        // Held in 64 bits because five digits reach 85^5 - 1 = 4,437,053,124, which is above the
        // 32-bit maximum and must stay visible to the check below.
        std::uint64_t value = 0;
        for (std::size_t j = 0; j < 5; ++j) {
            const int digit = kDecode[static_cast<unsigned char>(text[i + j])];
            if (digit < 0) return std::nullopt;
            value = value * 85 + static_cast<std::uint64_t>(digit);
        }
        if (value > 0xFFFFFFFFu) return std::nullopt;  // "#####" and the like overflow four bytes
        out.push_back(static_cast<std::uint8_t>(value >> 24));
        out.push_back(static_cast<std::uint8_t>(value >> 16));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

Result<std::string, ShellError> draw_invoke_key() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may fill fewer bytes than asked, or be interrupted, so the loop resumes at the
        // first unfilled byte.
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{ShellError("cannot draw the invoke key: ") + std::strerror(errno)};
        }
        filled += static_cast<std::size_t>(n);
    }
    // Sixteen is a multiple of four, so the optional always holds a value: 16 / 4 * 5 = 20
    // characters.
    return *z85_encode(bytes);
}

bool keys_equal(std::string_view expected, std::string_view given) noexcept {
    if (expected.size() != given.size()) return false;
    // Each byte pair is XORed into one accumulator with no early exit, so the first differing
    // character costs as much as the last.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
    return diff == 0;
}

}  // namespace varnel::shell
