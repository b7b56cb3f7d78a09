/*
 * Answers a request path from the in-memory tree with file content, a relative 301 or a 404.
 * serveStatic lets serveFile build the reply, then adds the no-cache headers according to its
 * status. serveFile cleans the path and tries it as a directory first, then as a file; a missing
 * or surplus trailing slash is answered with a redirect.
 */
#include "server/static_files.h"

#include "http/reply.h"
#include "server/path_clean.h"

namespace zandrel::server {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

http::Response redirect(std::string location, const http::Request& req) {
  http::Response res;
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  res.headers.set("Location", location);
  res.status = 301;
  return res;
}

http::Response notFound(http::Response res) {
  res.headers.erase("Cache-Control");
  res.headers.erase("Content-Encoding");
  res.headers.erase("ETag");
  res.headers.erase("Last-Modified");
  http::writeError(res, 404, "404 page not found");
  return res;
}

// The tree holds files alone, so a directory exists when some key starts with its name and a
// slash. Such keys are neighbours in the sorted map, so the first key not below the prefix
// decides: "img" accepts "img/a.png" but not "img.css".
bool isDirectory(const FileTree& tree, const std::string& name) {
  if (name.empty()) return true;
  std::string prefix = name + "/";
  auto it = tree.files.lower_bound(prefix);
  return it != tree.files.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

const char* contentTypeFor(const std::string& name) {
  if (endsWith(name, ".html")) return "text/html; charset=utf-8";
  if (endsWith(name, ".css")) return "text/css; charset=utf-8";
  if (endsWith(name, ".js")) return "text/javascript; charset=utf-8";
  if (endsWith(name, ".png")) return "image/png";
  if (endsWith(name, ".svg")) return "image/svg+xml";
  if (endsWith(name, ".json")) return "application/json";
  if (endsWith(name, ".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

http::Response serveFile(const FileTree& tree, const http::Request& req) {
  const std::string& url = req.path;
  // Decided on the raw path before any lookup, so it redirects even when no such file exists.
  if (endsWith(url, "/index.html")) return redirect("./", req);

  std::string clean = cleanPath(url.empty() || url.front() != '/' ? "/" + url : url);
  std::string name = clean == "/" ? "" : clean.substr(1);
  http::Response res;

  if (isDirectory(tree, name)) {
    // "/docs" is sent to "docs/", which resolves to "/docs/"; without that slash, relative links
    // in the index page would resolve one level too high. The empty check protects back().
    if (!url.empty() && url.back() != '/') {
      std::size_t slash = clean.rfind('/');
      return redirect(clean.substr(slash + 1) + "/", req);
    }
    name = name.empty() ? "index.html" : name + "/index.html";
    auto it = tree.files.find(name);
    if (it == tree.files.end()) return notFound(std::move(res));
    res.headers.set("Content-Type", contentTypeFor(name));
    res.body = it->second;
    return res;
  }

  auto it = tree.files.find(name);
  if (it == tree.files.end()) return notFound(std::move(res));
  // A file has no trailing slash: "/app.js/" gives "../app.js", which resolves to "/app.js".
  if (!url.empty() && url.back() == '/') {
    std::size_t slash = name.rfind('/');
    return redirect("../" + (slash == std::string::npos ? name : name.substr(slash + 1)), req);
  }
  res.headers.set("Content-Type", contentTypeFor(name));
  res.body = it->second;
  return res;
}

http::Response serveStatic(const FileTree& tree, const http::Request& req) {
  http::Response res = serveFile(tree, req);
  // The no-cache headers come first; the 404 path removes Cache-Control again.
  if (res.status != 404) res.headers.set("Cache-Control", "no-store, no-cache, must-revalidate");
  res.headers.set("Pragma", "no-cache");
  return res;
}

}  // namespace zandrel::server
