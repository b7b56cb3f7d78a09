// Host header parsing and the name rule over arbitrary bytes. Properties: a
// name comes out lower-case, without a trailing dot, and parses to itself;
// with every name allowed, exactly the parsed hosts (and the empty header)
// pass; a normalised pattern normalises to itself and matches itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/host_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zandrel::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  HostName h = parseHostHeader(in);
  if (h.kind == HostName::Kind::name) {
    FUZZ_CHECK(!h.host.empty() && h.host.back() != '.');
    for (char c : h.host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    HostName again = parseHostHeader(h.host);
    FUZZ_CHECK(again.kind == HostName::Kind::name && again.host == h.host);
    FUZZ_CHECK(hostAllowed(h.host, {}) == isLanName(h.host));
  }
  FUZZ_CHECK(hostAllowed(in, {"*"}) == (in.empty() || h.kind != HostName::Kind::invalid));

  std::string pattern = normalizeHostPattern(in);
  if (!pattern.empty()) {
    FUZZ_CHECK(normalizeHostPattern(pattern) == pattern);
    if (pattern != "*" && pattern.front() != '.') FUZZ_CHECK(matchesHostPattern(pattern, pattern));
  }
  return 0;
}
