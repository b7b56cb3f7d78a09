/*
 * Builds the text of a reply up to the blank line before the body. serializeHead takes the status
 * text from reasonPhrase and the Date value from httpDate, and leaves sending the body to its
 * caller.
 */
#include "server/response_writer.h"

#include <time.h>

namespace zandrel::server {

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string httpDate(const Instant& t) {
  // Integer division drops the fraction: 1500000000 ns gives second 1.
  time_t secs = static_cast<time_t>(t.wall_ns / 1000000000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string serializeHead(const http::Response& res, bool close, bool keep_alive_1_0,
                          const Instant& now) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reasonPhrase(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers.fields()) {
    // Both fields are written below from the arguments and the body's size, so copying them here
    // could send them twice or with conflicting values.
    if (http::equalsIgnoreCase(name, "Connection") || http::equalsIgnoreCase(name, "Content-Length"))
      continue;
    out += name + ": " + value + "\r\n";
  }
  // close wins over keep_alive_1_0; with neither set no Connection field is sent, and HTTP/1.1
  // connections persist by default.
  if (close) {
    out += "Connection: close\r\n";
  } else if (keep_alive_1_0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += "Date: " + httpDate(now) + "\r\n\r\n";
  return out;
}

}  // namespace zandrel::server
