#pragma once
// Z85 (ZeroMQ's base-85 text encoding) and the per-start invoke key of the command bridge.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/src/api.hpp"

namespace varnel::shell {

// Encodes bytes whose count is a multiple of four; any other count gives nothing.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);
// Decodes text whose length is a multiple of five and that uses only the Z85 alphabet.
std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text);

// 16 bytes from the operating system's random source, as 20 Z85 characters.
Result<std::string, ShellError> draw_invoke_key();

// Compares two keys in time that depends only on their lengths.
bool keys_equal(std::string_view expected, std::string_view given) noexcept;

}  // namespace varnel::shell
