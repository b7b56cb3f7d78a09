// Start-body decoding over arbitrary bytes. Properties: a body past the
// ceiling decodes as its first kStartBodyCeiling bytes marked longer; a
// decoded record is never marked past the ceiling; a body decoded in full
// decodes the same when more bytes are known to follow, unless the first
// value would need them.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "server/start_body.h"

namespace {

using zandrel::server::decodeStartBody;
using zandrel::server::kStartBodyCeiling;
using zandrel::server::StartBody;

bool same(const StartBody& a, const StartBody& b) {
  return a.ok == b.ok && a.threads == b.threads && a.past_ceiling == b.past_ceiling;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  StartBody whole = decodeStartBody(body, false);
  FUZZ_CHECK(!(whole.ok && whole.past_ceiling));
  if (!whole.ok) FUZZ_CHECK(whole.threads == 0);
  if (size > kStartBodyCeiling) {
    FUZZ_CHECK(same(whole, decodeStartBody(body.substr(0, kStartBodyCeiling), true)));
  } else {
    StartBody longer = decodeStartBody(body, true);
    FUZZ_CHECK(!(longer.ok && longer.past_ceiling));
    if (longer.ok) FUZZ_CHECK(same(whole, longer));
  }
  return 0;
}
