/*
 * Builds compact JSON text by appending to one string as the calls arrive. Keys, values and
 * opening brackets first pass through separate(), which places commas from a stack holding one
 * flag per open container. Strings and doubles are formatted by two free functions that need no
 * writer. The caller must balance begin and end calls and follow each key with one value.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/utf8.h"

namespace zandrel {

namespace {

const char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendEscape(out, c); break;
        default:
          if (c < 0x20) appendEscape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::uint32_t cp;
    std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Only one byte is skipped, so decoding restarts at the very next byte and a valid character
      // there is kept.
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      appendEscape(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

bool appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // Negative zero compares equal to 0 too, so it is written without its sign.
  if (v == 0) {
    out += '0';
    return true;
  }
  // Shortest round-trip digits, then laid out by hand: to_chars in fixed form
  // would print the exact binary value's digits.
  char buf[64];
  // For example, 1234.5 gives "1.2345e+03": digits "12345" and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos))
    if (ch != '.') digits += ch;
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  double mag = std::fabs(v);
  if (neg) out += '-';
  if (mag >= 1e-6 && mag < 1e21) {
    // 1234.5 has point 4 of 5 digits and splits into "1234.5"; 1500 has digits "15" and point 4,
    // so two zeros follow; 0.00015 has point -3, so three zeros go between "0." and "15".
    int point = exp + 1;  // digits before the decimal point
    int n = static_cast<int>(digits.size());
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return true;
}

void JsonWriter::separate() {
  // A value right after its key takes no comma; key() has already placed the one before the pair.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  // The parent's flag was cleared when this container opened, so the next sibling gets its comma.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::uinteger(std::uint64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  separate();
  if (!appendJsonNumber(out_, v)) {
    ok_ = false;
    // The placeholder keeps the text well formed; ok_ stays false from here on.
    out_ += '0';
  }
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

}  // namespace zandrel
