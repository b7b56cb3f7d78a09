// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zandrel {

// Decodes the sequence that starts at s[i] (i < s.size()): its length (1 to
// 4) with its code point in cp, or 0 when it is not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp);

bool validUtf8(std::string_view s);

}  // namespace zandrel
