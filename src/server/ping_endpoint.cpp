#include "server/ping_endpoint.h"

#include "common/json_writer.h"
#include "http/reply.h"
#include "netinfo/address_text.h"
#include "netinfo/interface_info.h"

namespace zandrel::server {

namespace {

// Host part of a "host:port" text, in canonical address form when it is one.
std::string addressOf(const std::string& text) {
  return netinfo::canonicalAddressText(netinfo::hostPart(text));
}

}  // namespace

http::Response handlePing(const http::Request& req, const std::string& sys_net_root) {
  std::string client_ip = addressOf(req.peer);
  std::string server_ip = req.local.empty() ? std::string() : addressOf(req.local);
  netinfo::interfaceInfo itf = netinfo::interfaceForAddress(server_ip, sys_net_root);

  // Members in ascending byte order of their keys.
  JsonWriter json;
  json.beginObject();
  json.key("client_ip").string(client_ip);
  json.key("interface_confidence").string(itf.Confidence);
  json.key("link_carrier").string(itf.Carrier);
  json.key("link_operstate").string(itf.Operstate);
  json.key("lower_interfaces");
  if (itf.Lower) {
    json.beginArray();
    for (const std::string& name : *itf.Lower) json.string(name);
    json.endArray();
  } else {
    json.null();
  }
  json.key("server_interface").string(itf.Name);
  json.key("server_ip").string(server_ip);
  json.endObject();

  http::Response res;
  http::writeJSON(res, json);
  return res;
}

}  // namespace zandrel::server
