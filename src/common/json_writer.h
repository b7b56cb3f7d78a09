// A small compact JSON writer with this program's exact output rules:
// strings escape "<", ">", "&", U+2028 and U+2029 and replace invalid UTF-8
// with U+FFFD; doubles are written in the shortest form that reads back
// exactly, plain for 0 and 1e-6 <= |x| < 1e21, else with an exponent
// (1e-7, 2.5e-10, 1e+21). Commas are placed automatically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& integer(std::int64_t v);
  JsonWriter& uinteger(std::uint64_t v);
  // A value that is not finite marks the writer failed (ok() is false).
  JsonWriter& number(double v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();

  bool ok() const { return ok_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  std::vector<bool> first_;  // one entry per open container: no member yet
  bool after_key_ = false;
  bool ok_ = true;
};

// Appends s as a JSON string literal (quotes included).
void appendJsonString(std::string& out, std::string_view s);
// Appends the number in the form described above; false if not finite.
bool appendJsonNumber(std::string& out, double v);

}  // namespace zandrel
