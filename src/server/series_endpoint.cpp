#include "server/series_endpoint.h"

#include "http/reply.h"

namespace zandrel::server {

http::Response handleSeries(duplex::Manager& manager, const http::Request& req) {
  http::Response res;
  if (req.method != "GET") {
    http::writeError(res, 405, "method not allowed");
    return res;
  }
  // An id that does not decode names no session: it never falls back to
  // the current one, as an absent id does.
  http::QueryParam id = http::queryParam(req.raw_query, "id");
  duplex::SeriesRecord record;  // copied under the manager's lock; encoded after it
  if ((id.present && !id.decoded) || manager.series(id.value, &record)) {
    http::writeError(res, 404, R"({"error":"session not found"})");
    return res;
  }
  JsonWriter w;
  duplex::writeJson(w, record);
  http::writeJSON(res, w);
  return res;
}

}  // namespace zandrel::server
