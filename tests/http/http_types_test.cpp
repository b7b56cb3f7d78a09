// The request records' helpers: percent-decoding, query values and header
// fields, each against a table of the inputs that matter.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/http_types.h"

namespace zandrel::http {
namespace {

using namespace std::string_literals;

TEST(PercentDecode, Table) {
  struct Case {
    std::string in;
    bool plus_is_space;
    bool ok;
    std::string out;  // checked when ok
  } cases[] = {
      {"", false, true, ""},
      {"plain/text", false, true, "plain/text"},
      {"%41%62", false, true, "Ab"},
      {"%4a%4A", false, true, "JJ"},  // either letter case of hex digits
      {"%00", false, true, "\0"s},    // NUL decodes like any byte
      {"a%00b", true, true, "a\0b"s},
      {"%C3%A9%ff", false, true, "\xC3\xA9\xFF"},  // bytes, not checked as UTF-8
      {"%25", false, true, "%"},
      {"%2541", false, true, "%41"},  // decoded once
      {"/a%2Fb", false, true, "/a/b"},
      {"a+b", true, true, "a b"},
      {"a+b", false, true, "a+b"},
      {"%2B", true, true, "+"},  // an escaped plus stays a plus
      {"++", true, true, "  "},
      // Malformed escapes refuse the whole text.
      {"%", false, false, ""},
      {"%4", false, false, ""},
      {"a%4", true, false, ""},
      {"abc%", false, false, ""},
      {"%zz", false, false, ""},
      {"%g0", false, false, ""},
      {"%0g", false, false, ""},
      {"% 41", false, false, ""},
      {"%+41", true, false, ""},
      {"%%41", false, false, ""},
      {"ok%41%", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + (c.plus_is_space ? " (plus is space)" : ""));
    std::string out = "stale";
    EXPECT_EQ(percentDecode(c.in, out, c.plus_is_space), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(QueryValue, Table) {
  struct Case {
    std::string query, name, want;
  } cases[] = {
      {"id=abc", "id", "abc"},
      {"id=abc&dir=dl", "dir", "dl"},
      {"id=1&id=2", "id", "1"},  // the first of repeated keys
      {"", "id", ""},
      {"x=1", "id", ""},
      {"id=", "id", ""},  // an empty value ...
      {"id", "id", ""},   // ... no '=' ... and an absent key all read as empty
      {"id=&id=2", "id", ""},
      {"ID=abc", "id", ""},  // keys compare exactly
      {"id=a=b", "id", "a=b"},
      {"id=a+b", "id", "a b"},
      {"id=a%2Bb", "id", "a+b"},
      {"i%64=abc", "id", "abc"},  // the key is decoded too
      {"a+b=1", "a b", "1"},
      {"id=%00", "id", "\0"s},
      {"&&id=x&", "id", "x"},
      // A pair with a malformed escape or a ';' is skipped; a later pair
      // with the same key still counts.
      {"id=%zz&id=ok", "id", "ok"},
      {"id=%4", "id", ""},
      {"id=abc%", "id", ""},
      {"%zz=1&id=2", "id", "2"},
      {"id=a;b", "id", ""},
      {"id=1;x=2&id=3", "id", "3"},
      {"x=1;id=2", "id", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("?" + c.query + " [" + c.name + "]");
    EXPECT_EQ(queryValue(c.query, c.name), c.want);
  }
}

// Whether a parameter is named at all, even by a pair that does not decode:
// an id that cannot be read must not read as no id.
TEST(QueryParam, PresentEvenWhenItDoesNotDecode) {
  struct Case {
    std::string query;
    bool present, decoded;
    std::string value;
  } cases[] = {
      {"", false, false, ""},
      {"x=1&i%zzd=2", false, false, ""},
      {"id=", true, true, ""},
      {"id", true, true, ""},
      {"id=%", true, false, ""},
      {"id=a;b", true, false, ""},
      {"i%64=%zz", true, false, ""},
      {"id=%zz&id=ok", true, true, "ok"},
      {"id=a%20b", true, true, "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("?" + c.query);
    QueryParam p = queryParam(c.query, "id");
    EXPECT_EQ(p.present, c.present);
    EXPECT_EQ(p.decoded, c.decoded);
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(p.value, queryValue(c.query, "id"));
  }
}

TEST(EqualsIgnoreCase, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"SEC-WEBSOCKET-KEY", "Sec-WebSocket-Key", true},
      {"Content-Type", "Content-Typ", false},
      {"Content", "Content-Type", false},
      {"x-a", "x_a", false},
      {"\xC4", "\xE4", false},  // only ASCII letters fold
      {"@", "`", false},        // 0x40 and 0x60 are no letter pair
      {"[", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal);
    EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal);
  }
}

TEST(Headers, NamesIgnoreCaseAndValuesKeepTheirOrder) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Headers h;
  h.add("X-Many", "1");
  h.add("Content-Type", "text/plain");
  h.add("x-many", "2");
  h.add("X-MANY", "");  // an empty value is a value
  h.add("X-Empty", "");

  EXPECT_EQ(h.get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.get("x-MANY"), "1");
  EXPECT_EQ(h.all("X-Many"), (std::vector<std::string>{"1", "2", ""}));
  EXPECT_TRUE(h.has("x-empty"));
  EXPECT_EQ(h.get("X-Empty"), "");
  EXPECT_FALSE(h.has("X-Absent"));
  EXPECT_EQ(h.get("X-Absent"), "");
  EXPECT_TRUE(h.all("X-Absent").empty());
  EXPECT_FALSE(h.has("Content"));  // no prefix matches
  // Names are kept as they came.
  EXPECT_EQ(h.fields(), (Fields{{"X-Many", "1"},
                                {"Content-Type", "text/plain"},
                                {"x-many", "2"},
                                {"X-MANY", ""},
                                {"X-Empty", ""}}));

  // set() drops every earlier value, in any letter case, and goes last.
  h.set("x-Many", "3");
  EXPECT_EQ(h.fields(),
            (Fields{{"Content-Type", "text/plain"}, {"X-Empty", ""}, {"x-Many", "3"}}));
  h.erase("CONTENT-type");
  h.erase("X-Absent");
  EXPECT_EQ(h.fields(), (Fields{{"X-Empty", ""}, {"x-Many", "3"}}));
  h.set("X-New", "v");
  EXPECT_EQ(h.get("x-new"), "v");
}

}  // namespace
}  // namespace zandrel::http
