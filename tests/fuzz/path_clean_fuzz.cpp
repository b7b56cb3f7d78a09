// Path cleaning over arbitrary bytes. Properties: both forms are idempotent;
// a clean request path is rooted, has no empty, "." or ".." segment, and ends
// in a slash exactly when its input did (the root aside).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server/path_clean.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zandrel::server::cleanPath;
  using zandrel::server::cleanRequestPath;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string plain = cleanPath(in);
  FUZZ_CHECK(cleanPath(plain) == plain);

  std::string clean = cleanRequestPath(in);
  FUZZ_CHECK(cleanRequestPath(clean) == clean);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  if (clean != "/") {
    bool slash_in = !in.empty() && in.back() == '/';
    FUZZ_CHECK((clean.back() == '/') == slash_in);
    std::string_view rest(clean);
    rest.remove_prefix(1);
    if (slash_in) rest.remove_suffix(1);
    for (std::size_t i = 0; i <= rest.size();) {
      std::size_t j = rest.find('/', i);
      if (j == std::string_view::npos) j = rest.size();
      std::string_view seg = rest.substr(i, j - i);
      FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..");
      i = j + 1;
    }
  }
  return 0;
}
