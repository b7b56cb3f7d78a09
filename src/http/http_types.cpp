/*
 * Holds the header fields of requests and replies and decodes query strings. Header lookups scan
 * one vector that keeps insertion order and duplicates, comparing names through equalsIgnoreCase.
 * Both query readers split at '&' and '=' first and percent-decode each part afterwards, so an
 * escaped separator stays data. A pair that fails to decode is skipped and the search goes on with
 * the next.
 */
#include "http/http_types.h"

#include <algorithm>

namespace zandrel::http {

// Folds A to Z alone, whatever the locale; other bytes must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (equalsIgnoreCase(n, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_)
    if (equalsIgnoreCase(n, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // The new field goes to the end of the list. name and value must not point into fields_, as
  // erase() runs before add() copies them.
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return equalsIgnoreCase(f.first, name); }),
                fields_.end());
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool percentDecode(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Two characters must follow the '%': "%4" fails here, while "%41" passes, as i + 2 is 2 and
      // the size 3. On failure out keeps what was decoded so far.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::string queryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string key, value;
    if (!percentDecode(pair.substr(0, eq), key, true)) continue;
    if (key != name) continue;
    // A broken value is passed over, not returned as empty: "a=%zz&a=1" gives "1". A bare "a" has
    // no value to decode and gives the empty string.
    if (eq != std::string_view::npos && !percentDecode(pair.substr(eq + 1), value, true)) continue;
    return value;
  }
  return {};
}

QueryParam queryParam(std::string_view raw_query, std::string_view name) {
  QueryParam out;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string key;
    if (!percentDecode(pair.substr(0, eq), key, true) || key != name) continue;
    out.present = true;
    // Checked after the name, unlike in queryValue, so that "a=1;b" still marks "a" as present.
    if (pair.find(';') != std::string_view::npos) continue;
    if (eq != std::string_view::npos && !percentDecode(pair.substr(eq + 1), out.value, true)) {
      // percentDecode leaves the text before the bad escape in out.value; without the clear it
      // would stay beside decoded = false.
      out.value.clear();
      continue;
    }
    out.decoded = true;
    return out;
  }
  return out;
}

}  // namespace zandrel::http
