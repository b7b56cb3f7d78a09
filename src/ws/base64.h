// Standard padded Base64 (RFC 4648, section 4), for the handshake keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::ws {

std::string base64Encode(std::span<const std::uint8_t> data);

// Decodes the padded form: length a multiple of 4, '=' only as the last one
// or two characters. Bits that the padding leaves unused are ignored.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace zandrel::ws
