#pragma once
// Base64 with the standard alphabet and "=" padding.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::voice::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
// Appends the encoding to `out` (no allocation beyond the growth of `out`).
void encode_into(std::span<const std::uint8_t> bytes, std::string& out);
// Strict: padding as the encoder writes it, no white space; the error names the offending byte and offset.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace ostrel::voice::base64
