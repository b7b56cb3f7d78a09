/*
 * Pins the exact text the JSON writer produces for numbers, strings and nested containers, and its
 * refusal of non-finite numbers. Number and string cases call the append functions directly; the
 * others chain calls on a JsonWriter and inspect its ok() and str().
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zandrel {
namespace {

std::string num(double v) {
  std::string out;
  EXPECT_TRUE(appendJsonNumber(out, v));
  return out;
}

TEST(JsonNumber, ShortestRoundTripInPlainOrExponentForm) {
  // The cases sit on both sides of the switches to exponent form: 1e-6 is still plain and 1e-7 is
  // not, 1e20 is plain and 1e21 is not. 9007199254740993 is 2^53 + 1, which a double can't hold,
  // so the literal itself already rounds to the even neighbour.
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {100, "100"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.25e22, "1.25e+22"},
      {-1e21, "-1e+21"},
      {33.554432, "33.554432"},
      {0.30000000000000004, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.in), c.out) << c.in;
}

TEST(JsonNumber, NonFiniteFailsTheWriter) {
  std::string out;
  EXPECT_FALSE(appendJsonNumber(out, std::nan("")));
  EXPECT_FALSE(appendJsonNumber(out, INFINITY));
  JsonWriter w;
  w.beginObject().key("x").number(-INFINITY).endObject();
  // The failure must outlast the later endObject() call, so a caller can check once at the end.
  EXPECT_FALSE(w.ok());
}

TEST(JsonString, EscapesAndInvalidUtf8) {
  // Inputs are std::string with an explicit length where needed, since a NUL would end a plain
  // literal early. In the expected texts EF BF BD is U+FFFD: each undecodable byte yields one, so
  // the three-byte surrogate gives three.
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\there\nnl\r\\", R"("tab\there\nnl\r\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"中文 ✓ \xF0\x9F\x98\x80", "\"中文 ✓ \xF0\x9F\x98\x80\""},
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},        // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xE4\xB8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},        // cut short
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, CommasAndNesting) {
  JsonWriter w;
  // The calls name no commas; the writer must place them. 18446744073709551615 is the largest
  // 64-bit unsigned value and would lose digits if it went through a double.
  w.beginObject()
      .key("a").integer(-1)
      .key("b").beginArray().uinteger(18446744073709551615ULL).null().boolean(true).endArray()
      .key("c").beginObject().endObject()
      .key("d").beginArray().beginObject().key("x").string("y").endObject().endArray()
      .endObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str(), R"({"a":-1,"b":[18446744073709551615,null,true],"c":{},"d":[{"x":"y"}]})");
}

}  // namespace
}  // namespace zandrel
