// The server side of the opening handshake: the upgrade checks with their
// refusal statuses, the origin rule and the exact 101 answer.
#pragma once

#include <string>
#include <string_view>

#include "http/http_types.h"

namespace zandrel::ws {

struct UpgradeCheck {
  int status = 0;      // 0: accepted; else the refusal's status (400, 403, 405)
  std::string accept;  // when accepted: the Sec-WebSocket-Accept value
};

// The checks in this order, the first failure answering: Connection has the
// token "upgrade", Upgrade has "websocket", the method is GET,
// Sec-Websocket-Version has "13", originAllowed, and Sec-WebSocket-Key is
// padded Base64 of exactly 16 bytes.
UpgradeCheck checkUpgrade(const http::Request& req);

// The refusal reply of an upgrade: the plain-text error reply with the status's
// reason phrase and "Sec-Websocket-Version: 13".
http::Response upgradeRefusal(int status);

// Whether any value of the header holds the token, comma-separated, compared
// without regard to ASCII case.
bool headerHasToken(const http::Headers& headers, std::string_view name, std::string_view token);

// An empty or absent Origin is allowed; otherwise its URL's host part (host
// and port as written) must equal the Host header, compared by simple case
// folding.
bool originAllowed(const http::Request& req);

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string acceptKey(std::string_view key);

// "HTTP/1.1 101 Switching Protocols" with exactly Upgrade, Connection and
// Sec-WebSocket-Accept.
std::string handshakeAnswer(std::string_view accept);

// The host part of a URL ("host:port" as written, brackets kept), or false
// when the text does not parse as a URL.
bool urlHost(std::string_view url, std::string& host);

// Equality under Unicode simple case folding (ASCII, and other scripts as the
// C library's UTF-8 case tables give them); bytes that are not valid UTF-8
// must match exactly.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace zandrel::ws
