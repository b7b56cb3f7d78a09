/*
 * Fills a Response in one of two forms, JSON with status 200 or a plain-text error, overwriting
 * its status, body and content type.
 */
#include "http/reply.h"

namespace zandrel::http {

void writeJSON(Response& res, const JsonWriter& json) {
  res.headers.set("Content-Type", "application/json");
  res.headers.set("Cache-Control", "no-store");
  res.status = 200;
  if (json.ok()) {
    res.body = json.str();
    res.body += '\n';
  } else {
    res.body.clear();
  }
}

void writeError(Response& res, int status, std::string_view message) {
  // A length set earlier would not fit the body written below.
  res.headers.erase("Content-Length");
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body = std::string(message);
  res.body += '\n';
}

}  // namespace zandrel::http
