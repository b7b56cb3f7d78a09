// SHA-1 (FIPS 180-4), only for the WebSocket accept value; kept here so the
// binary needs no crypto library.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zandrel::ws {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(std::string_view data);

}  // namespace zandrel::ws
