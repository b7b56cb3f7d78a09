// The JSON form of the test API's records, made from their member lists
// (common/api_records.h): the host writes its answers with it, and the
// client echoes the host's records in its own output.
#pragma once

#include <optional>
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

// Whether the members' rules apply, or every member is written as it is
// (a blank optional as null), as the client's summary lists the events.
enum class Blanks { by_rule, written };

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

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

template <Record R>
void writeRecord(JsonWriter& w, const R& r, Blanks blanks) {
  w.beginObject();
  forEachMember<R>([&](const auto& m) {
    const auto& v = r.*m.field;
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
  });
  w.endObject();
}

}  // namespace zandrel::records
