/*
 * Reduces both ends of the request's connection to bare address text, looks up the link between
 * them, and replies with the record as JSON; non-GET requests return before any lookup.
 */
#include "server/link_endpoint.h"

#include "common/api_records_json.h"
#include "http/reply.h"
#include "netinfo/address_text.h"
#include "netinfo/link_record.h"

namespace zandrel::server {

http::Response handleLink(const http::Request& req, const std::string& sys_net_root) {
  http::Response res;
  if (req.method != "GET") {
    http::writeError(res, 405, "method not allowed");
    return res;
  }
  // The addresses as the ping endpoint gives them.
  const std::string client_ip = netinfo::canonicalAddressText(netinfo::hostPart(req.peer));
  // With no local address recorded, the lookup still runs, given an empty server address.
  const std::string server_ip =
      req.local.empty() ? std::string() : netinfo::canonicalAddressText(netinfo::hostPart(req.local));
  JsonWriter json;
  records::writeJson(json, netinfo::lookUpLink(client_ip, server_ip, sys_net_root));
  http::writeJSON(res, json);
  return res;
}

}  // namespace zandrel::server
