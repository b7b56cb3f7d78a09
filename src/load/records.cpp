/*
 * Turns the JSON text of a session or a snapshot into the plain records the client uses. Both
 * parsers first reduce the text to its top-level object, then fill a default-made record through
 * small typed readers. A reader writes its output only when the key is there with a fitting type,
 * so a missing or mistyped member keeps its default and does not fail the parse. Only a session's
 * id and a snapshot's state are required; without them the result is empty.
 */
#include "load/records.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace zandrel::load {

namespace json = boost::json;

namespace {

// Numbers may come as integers or doubles; anything else leaves `out`.
void readNumber(const json::object& o, std::string_view key, double& out) {
  auto it = o.find(key);
  if (it == o.end()) return;
  const json::value& v = it->value();
  // Boost.JSON picks the stored type from the spelling: 5 is an int64, 5.0 a double, and a whole
  // number above INT64_MAX a uint64. The getters do not convert, so each type is tested.
  if (v.is_double()) out = v.get_double();
  else if (v.is_int64()) out = static_cast<double>(v.get_int64());
  else if (v.is_uint64()) out = static_cast<double>(v.get_uint64());
}

void readOptional(const json::object& o, std::string_view key, std::optional<double>& out) {
  double v = 0;
  auto it = o.find(key);
  // The type is tested before the read because readNumber does not report a mismatch: without the
  // test, a string or null here would give 0 instead of leaving the optional unset.
  if (it == o.end() || !(it->value().is_double() || it->value().is_int64() || it->value().is_uint64())) return;
  readNumber(o, key, v);
  out = v;
}

// A fraction is dropped toward zero, so 12.9 is read as 12.
void readInt(const json::object& o, std::string_view key, std::int64_t& out) {
  auto it = o.find(key);
  if (it == o.end()) return;
  const json::value& v = it->value();
  if (v.is_int64()) out = v.get_int64();
  else if (v.is_uint64()) out = static_cast<std::int64_t>(v.get_uint64());
  else if (v.is_double()) out = static_cast<std::int64_t>(v.get_double());
}

void readString(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it != o.end() && it->value().is_string()) out = std::string(it->value().get_string());
}

std::optional<json::object> parseObject(std::string_view text) {
  // The error_code overload reports malformed text through ec, not by an exception. An array or a
  // bare number parses, but is refused below.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// {"verdict","link","client","host"}; empty without a verdict.
std::optional<LimitShares> readLimitShares(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return std::nullopt;
  const json::object& d = it->value().get_object();
  LimitShares out;
  readString(d, "verdict", out.verdict);
  // The verdict decides whether the record exists; missing shares just stay at their defaults.
  if (out.verdict.empty()) return std::nullopt;
  readNumber(d, "link", out.link);
  readNumber(d, "client", out.client);
  readNumber(d, "host", out.host);
  return out;
}

}  // namespace

std::optional<SessionInfo> parseSession(std::string_view text) {
  auto o = parseObject(text);
  if (!o) return std::nullopt;
  SessionInfo s;
  readString(*o, "id", s.id);
  readInt(*o, "threads", s.threads);
  if (s.id.empty()) return std::nullopt;
  return s;
}

std::optional<Snapshot> parseSnapshot(std::string_view text) {
  auto o = parseObject(text);
  if (!o) return std::nullopt;
  Snapshot s;
  readString(*o, "id", s.id);
  readString(*o, "state", s.state);
  if (s.state.empty()) return std::nullopt;
  readInt(*o, "threads", s.threads);
  readInt(*o, "active_streams", s.active_streams);
  readString(*o, "started_at", s.started_at);
  readString(*o, "interrupted_at", s.interrupted_at);
  readNumber(*o, "elapsed_seconds", s.elapsed_seconds);
  readInt(*o, "download_bytes", s.download_bytes);
  readInt(*o, "upload_bytes", s.upload_bytes);
  readNumber(*o, "download_mbps", s.download_mbps);
  readNumber(*o, "upload_mbps", s.upload_mbps);
  readNumber(*o, "last_download_mbps", s.last_download_mbps);
  readNumber(*o, "last_upload_mbps", s.last_upload_mbps);
  readNumber(*o, "peak_download_mbps", s.peak_download_mbps);
  readNumber(*o, "peak_upload_mbps", s.peak_upload_mbps);
  readNumber(*o, "average_download_mbps", s.average_download_mbps);
  readNumber(*o, "average_upload_mbps", s.average_upload_mbps);
  readInt(*o, "events_dropped", s.events_dropped);
  readOptional(*o, "rtt_download_ms", s.rtt_download_ms);
  readOptional(*o, "rtt_upload_ms", s.rtt_upload_ms);
  readOptional(*o, "rtt_idle_ms", s.rtt_idle_ms);
  if (auto it = o->find("limited_by"); it != o->end() && it->value().is_object()) {
    LimitedBy l{readLimitShares(it->value().get_object(), "download"),
                readLimitShares(it->value().get_object(), "upload")};
    // When neither direction has a verdict, limited_by stays unset, so a set one holds at least
    // one direction.
    if (l.download || l.upload) s.limited_by = std::move(l);
  }
  if (auto it = o->find("events"); it != o->end() && it->value().is_array()) {
    for (const json::value& ev : it->value().get_array()) {
      // An entry that is not an object is skipped alone; the rest keep the order they came in.
      if (!ev.is_object()) continue;
      const json::object& e = ev.get_object();
      Event out;
      readString(e, "type", out.type);
      readString(e, "at", out.at);
      readInt(e, "outage_ms", out.outage_ms);
      readNumber(e, "download_mbps", out.download_mbps);
      readNumber(e, "upload_mbps", out.upload_mbps);
      s.events.push_back(std::move(out));
    }
  }
  return s;
}

}  // namespace zandrel::load
