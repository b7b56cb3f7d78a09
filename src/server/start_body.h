// Decoding the start request's body: {"threads": N}.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/http_types.h"

namespace zandrel::server {

// Bytes of the body that reach the decoder.
inline constexpr std::size_t kStartBodyCeiling = http::kBodyCeiling;

struct StartBody {
  bool ok = false;           // a first JSON value was decoded into the record
  std::int64_t threads = 0;  // 0 when the member is missing or null
  bool past_ceiling = false;  // the decoder needed bytes beyond the ceiling
};

// body: the body's first bytes (at most kStartBodyCeiling are looked at);
// longer: the body had more bytes than kStartBodyCeiling.
//
// Only the first JSON value counts. A member name matches "threads" exactly
// or without regard to letter case; the last matching member wins; a null
// leaves the count as it was. The value must be an integer within signed
// 64 bits; the top-level value must be an object or null.
StartBody decodeStartBody(std::string_view body, bool longer);

}  // namespace zandrel::server
