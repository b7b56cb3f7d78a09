/*
 * Answers a GET with one fresh sampler reading encoded as JSON; other methods are refused before
 * the sampler's stored counters change.
 */
#include "server/system_endpoint.h"

#include "http/reply.h"

namespace zandrel::server {

http::Response handleSystem(sysres::Sampler& sampler, const http::Request& req) {
  http::Response res;
  if (req.method != "GET") {
    http::writeError(res, 405, "method not allowed");
    return res;
  }
  JsonWriter json;
  sysres::writeJson(json, sampler.Read());
  http::writeJSON(res, json);
  return res;
}

}  // namespace zandrel::server
