// Reading a request head as every connection does: Beast's parser with the
// server's limits, and the request target split into path and query.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <string_view>

#include "http/http_types.h"

namespace zandrel::server {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Sets the head limit (limits::kHttpHeaderBytes, 431 beyond it); the body's length is not limited by the parser.
void configureRequestParser(RequestParser& parser);

// Fills the request's target, path and query; false if the target is bad.
bool splitTarget(std::string_view target, http::Request& req);

}  // namespace zandrel::server
