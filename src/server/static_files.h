// The console's static files, served from an in-memory tree.
#pragma once

#include "http/http_types.h"
#include "server/web_tree.h"

namespace zandrel::server {

// The file handler alone: "/" gives index.html, ".../index.html" redirects to
// "./", "/file/" redirects to "../file", unknown names get 404. Every method
// is served alike; the connection drops the body of a HEAD reply.
http::Response serveFile(const FileTree& tree, const http::Request& req);

// The handler at "/": the no-cache headers, then serveFile.
http::Response serveStatic(const FileTree& tree, const http::Request& req);

// Content type by the name's extension.
const char* contentTypeFor(const std::string& name);

}  // namespace zandrel::server
