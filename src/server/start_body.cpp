#include "server/start_body.h"

#include <boost/json/basic_parser_impl.hpp>
#include <string>

namespace zandrel::server {

namespace {

namespace json = boost::json;

// Case-insensitive match with "threads", as JSON decoders that fold
// member names do: ASCII letters, plus U+017F (long s) folding to 's'.
bool matchesThreads(std::string_view key) {
  static constexpr std::string_view kName = "threads";
  std::size_t k = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (k == kName.size()) return false;
    char c = key[i];
    if (c == '\xC5' && i + 1 < key.size() && key[i + 1] == '\xBF') {
      c = 's';
      ++i;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != kName[k++]) return false;
  }
  return k == kName.size();
}

struct Handler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  int depth = 0;
  bool top_is_object = false;
  std::string key;          // the member name being read at depth 1
  bool member_pending = false;  // at depth 1, a key was read, its value not yet
  bool type_error = false;
  std::int64_t threads = 0;

  // Called for every scalar value. True when it is the value of a member of
  // the top-level object.
  bool memberValue() {
    if (depth == 1 && top_is_object && member_pending) {
      member_pending = false;
      bool match = matchesThreads(key);
      key.clear();
      return match;
    }
    return false;
  }
  void scalarAtTop() {
    // A top-level scalar other than null cannot fill the record.
    if (depth == 0) type_error = true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    if (depth == 0) top_is_object = true;
    if (memberValue()) type_error = true;
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    if (memberValue()) type_error = true;
    if (depth == 0) type_error = true;
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) {
      key.append(s.data(), s.size());
      member_pending = true;
    }
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) {
    if (memberValue()) type_error = true;
    scalarAtTop();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code&) {
    if (memberValue()) threads = v;
    scalarAtTop();
    return true;
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) {
    if (memberValue()) type_error = true;  // beyond signed 64 bits
    scalarAtTop();
    return true;
  }
  bool on_double(double, json::string_view, json::error_code&) {
    if (memberValue()) type_error = true;  // a fraction or an exponent
    scalarAtTop();
    return true;
  }
  bool on_bool(bool, json::error_code&) {
    if (memberValue()) type_error = true;
    scalarAtTop();
    return true;
  }
  bool on_null(json::error_code&) {
    memberValue();  // a null leaves the count alone
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

StartBody decodeStartBody(std::string_view body, bool longer) {
  StartBody out;
  std::string_view seen = body.substr(0, kStartBodyCeiling);
  longer = longer || body.size() > kStartBodyCeiling;

  json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  json::basic_parser<Handler> p(opt);
  json::error_code ec;
  p.write_some(true, seen.data(), seen.size(), ec);
  if (!ec && !p.done()) {
    if (longer) {
      out.past_ceiling = true;  // the value would need bytes past the ceiling
      return out;
    }
    p.write_some(false, nullptr, 0, ec);  // the body ends here
  }
  if (ec || !p.done()) return out;
  if (p.handler().type_error) return out;
  out.ok = true;
  out.threads = p.handler().threads;
  return out;
}

}  // namespace zandrel::server
