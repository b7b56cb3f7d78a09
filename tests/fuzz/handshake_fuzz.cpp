// The upgrade checks over a request built from arbitrary bytes: the first
// line is the method, each later line "Name: value" a header field (a line
// without a colon is ignored). Properties: an accepted upgrade carries the
// accept key of its Sec-WebSocket-Key; a refusal is 400, 403 or 405;
// equalFold is reflexive and symmetric; a host that urlHost extracts is part
// of the URL.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ws/handshake.h"

namespace {

namespace ws = zandrel::ws;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zandrel::http::Request req;
  bool first = true;
  while (!text.empty() || first) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (first) {
      req.method = std::string(line);
      first = false;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.add(line.substr(0, colon), value);
  }

  ws::UpgradeCheck c = ws::checkUpgrade(req);
  if (c.status == 0) {
    FUZZ_CHECK(c.accept == ws::acceptKey(req.headers.get("Sec-Websocket-Key")));
    FUZZ_CHECK(c.accept.size() == 28);
    FUZZ_CHECK(ws::originAllowed(req));
  } else {
    FUZZ_CHECK(c.status == 400 || c.status == 403 || c.status == 405);
    FUZZ_CHECK(c.accept.empty());
  }

  std::string origin = req.headers.get("Origin");
  std::string host = req.headers.get("Host");
  FUZZ_CHECK(ws::equalFold(origin, origin));
  FUZZ_CHECK(ws::equalFold(origin, host) == ws::equalFold(host, origin));
  std::string url_host;
  if (ws::urlHost(origin, url_host)) FUZZ_CHECK(origin.find(url_host) != std::string::npos);
  return 0;
}
