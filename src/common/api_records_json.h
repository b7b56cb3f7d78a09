// The JSON form of the test API's records, made from their member lists
// (common/api_records.h): the host writes its answers with it, and the
// client echoes the host's records in its own output.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/api_records.h"
#include "common/json_writer.h"

namespace zandrel::records {

// Each record as its answers carry it: keys in list order, each by its Rule.
void writeJson(JsonWriter& w, const Session& s);
void writeJson(JsonWriter& w, const Event& e);
void writeJson(JsonWriter& w, const LimitShares& l);
void writeJson(JsonWriter& w, const LimitedBy& l);
void writeJson(JsonWriter& w, const Snapshot& s);
void writeJson(JsonWriter& w, const SeriesRecord& r);
void writeJson(JsonWriter& w, const LinkRecord& l);

// Whether the members' rules apply, or every member is written as it is
// (a blank optional as null), as the client's summary lists the events.
enum class Blanks { by_rule, written };

// 0, an empty text or list, an optional without a value; never a record.
template <typename T>
bool isBlank(const T& v) {
  if constexpr (kIsOptional<T>) {
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (Record<T>) {
    return false;
  } else {
    return v.empty();
  }
}

template <Record R>
void writeRecord(JsonWriter& w, const R& r, Blanks blanks = Blanks::by_rule);

// One value, without its key: a record through its list, a list as an
// array, a blank optional as null.
template <typename T>
void writeValue(JsonWriter& w, const T& v, Blanks blanks) {
  if constexpr (kIsOptional<T>) {
    if (v) {
      writeValue(w, *v, blanks);
    } else {
      w.null();
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(v);
  } else if constexpr (Record<T>) {
    writeRecord(w, v, blanks);
  } else {
    w.beginArray();
    for (const auto& e : v) writeValue(w, e, blanks);
    w.endArray();
  }
}

// The members of a list of records, each as one array under its key.
template <Record R>
void writeColumns(JsonWriter& w, const std::vector<R>& rows) {
  forEachMember<R>([&](const auto& m) {
    w.key(m.key).beginArray();
    for (const R& row : rows) writeValue(w, row.*m.field, Blanks::by_rule);
    w.endArray();
  });
}

// One member, key and value, by its rule (or written as it is).
template <typename M, typename T>
void writeMember(JsonWriter& w, const M& m, const T& v, Blanks blanks) {
  if constexpr (requires { writeColumns(w, v); }) {
    if (m.rule == Rule::columns) {
      writeColumns(w, v);
      return;
    }
  }
  const bool by_rule = blanks == Blanks::by_rule;
  if (by_rule && m.rule == Rule::omit_blank && isBlank(v)) return;
  w.key(m.key);
  if (by_rule && m.rule == Rule::null_blank && isBlank(v)) {
    w.null();
  } else {
    writeValue(w, v, blanks);
  }
}

template <Record R>
void writeRecord(JsonWriter& w, const R& r, Blanks blanks) {
  w.beginObject();
  forEachMember<R>([&](const auto& m) { writeMember(w, m, r.*m.field, blanks); });
  w.endObject();
}

// The members of r named in `keys`, in that order, each by its rule, into
// the object under way: a record shown in part. A key not in R's list
// writes nothing.
template <Record R>
void writeMembers(JsonWriter& w, const R& r, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    forEachMember<R>([&](const auto& m) {
      if (m.key == key) writeMember(w, m, r.*m.field, Blanks::by_rule);
    });
  }
}

}  // namespace zandrel::records
