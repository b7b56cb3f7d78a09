#include "load/records.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <type_traits>

namespace zandrel::load {

namespace json = boost::json;

namespace {

// Whether a record read is one to keep: a limit judgement has its verdict,
// and a direction at least.
bool complete(const LimitShares& l) { return !l.verdict.empty(); }
bool complete(const LimitedBy& l) { return l.download || l.upload; }
template <typename R>
bool complete(const R&) {
  return true;
}

template <typename T>
inline constexpr bool kIsOptionalNumber = false;
template <typename T>
inline constexpr bool kIsOptionalNumber<std::optional<T>> = std::is_arithmetic_v<T>;

bool isNumber(const json::value& v) { return v.is_double() || v.is_int64() || v.is_uint64(); }

template <records::Record R>
void readRecord(const json::object& o, R& out);

// One value into `out`; a value of another kind leaves it. Numbers may come
// as integers or doubles; an optional takes only a value of its kind (a
// record only when complete), a list only the elements that are.
template <typename T>
void readValue(const json::value& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) out = std::string(v.get_string());
  } else if constexpr (std::is_same_v<T, double>) {
    if (v.is_double()) out = v.get_double();
    else if (v.is_int64()) out = static_cast<double>(v.get_int64());
    else if (v.is_uint64()) out = static_cast<double>(v.get_uint64());
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (v.is_int64()) out = v.get_int64();
    else if (v.is_uint64()) out = static_cast<std::int64_t>(v.get_uint64());
    else if (v.is_double()) out = static_cast<std::int64_t>(v.get_double());
  } else if constexpr (kIsOptionalNumber<T>) {
    if (isNumber(v)) readValue(v, out.emplace());
  } else if constexpr (records::kIsOptional<T>) {
    typename T::value_type r;
    readValue(v, r);
    if (v.is_object() && complete(r)) out = std::move(r);
  } else if constexpr (records::Record<T>) {
    if (v.is_object()) readRecord(v.get_object(), out);
  } else {  // a list of records
    if (!v.is_array()) return;
    for (const json::value& e : v.get_array()) {
      if (!e.is_object()) continue;
      readRecord(e.get_object(), out.emplace_back());
    }
  }
}

template <records::Record R>
void readRecord(const json::object& o, R& out) {
  records::forEachMember<R>([&](const auto& m) {
    if (m.rule == records::Rule::columns) return;  // the client reads no series
    if (auto it = o.find(m.key); it != o.end()) readValue(it->value(), out.*m.field);
  });
}

// The text as a record R; nullopt when it is no JSON object.
template <records::Record R>
std::optional<R> parseRecord(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  R out;
  readRecord(v.get_object(), out);
  return out;
}

}  // namespace

std::optional<SessionInfo> parseSession(std::string_view text) {
  auto s = parseRecord<SessionInfo>(text);
  if (!s || s->id.empty()) return std::nullopt;
  return s;
}

std::optional<LinkRecord> parseLink(std::string_view text) {
  auto l = parseRecord<LinkRecord>(text);
  if (!l || l->client_ip.empty()) return std::nullopt;
  return l;
}

std::optional<Snapshot> parseSnapshot(std::string_view text) {
  auto s = parseRecord<Snapshot>(text);
  if (!s || s->state.empty()) return std::nullopt;
  return s;
}

}  // namespace zandrel::load
