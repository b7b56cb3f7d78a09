// The two reply forms that every endpoint answers in.
#pragma once

#include <string_view>

#include "common/json_writer.h"
#include "http/http_types.h"

namespace zandrel::http {

// Status 200, "Content-Type: application/json", "Cache-Control: no-store",
// the compact JSON text and a line feed. A writer that failed (a number that
// is not finite) gives the headers and an empty body.
void writeJSON(Response& res, const JsonWriter& json);

// The plain-text refusal: drops "Content-Length", sets the text content type
// and "X-Content-Type-Options: nosniff", keeps other headers set earlier,
// and writes the message and a line feed.
void writeError(Response& res, int status, std::string_view message);

}  // namespace zandrel::http
