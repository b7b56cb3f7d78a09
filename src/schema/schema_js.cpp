// Writes the console's js/schema.js from the records' member lists
// (common/api_records.h), so that the page names each record's keys as the
// host writes them. Run by the build: schema_js OUT.
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "common/api_records.h"

namespace zandrel::records {
namespace {

// Rule's enumerators as the console spells them, in their order.
constexpr std::string_view kRuleNames[] = {"always", "omit_blank", "null_blank", "columns"};

// "  event: Object.freeze({ type: 'always', ... }),"
template <Record R>
std::string entry(std::string_view name) {
  std::string out = "  " + std::string(name) + ": Object.freeze({\n";
  forEachMember<R>([&out](const auto& m) {
    out += "    " + std::string(m.key) + ": '" + std::string(kRuleNames[static_cast<std::size_t>(m.rule)]) + "',\n";
  });
  return out + "  }),\n";
}

std::string constant(std::string_view constant_name, std::string_view name) {
  return "export const " + std::string(constant_name) + " = keyNames(SCHEMA." + std::string(name) + ");\n";
}

std::string schemaJs() {
  std::string out =
      "// Generated at build time from the member lists of src/common/api_records.h\n"
      "// by src/schema/schema_js.cpp: do not edit. The build serves what it makes\n"
      "// (build/generated/web/js/schema.js); this copy is for loading the modules\n"
      "// from the source tree, and a test fails while the two differ.\n"
      "//\n"
      "// Each record of the test API: its keys in the order the host writes them,\n"
      "// each with its rule for a blank value (0, an empty text or list, a missing\n"
      "// figure): 'always' written, 'omit_blank' left out, 'null_blank' written as\n"
      "// null; 'columns' is a list of records written as one array per member of\n"
      "// theirs, each under that member's key.\n"
      "export const SCHEMA = Object.freeze({\n";
  out += entry<Session>("session");
  out += entry<Event>("event");
  out += entry<LimitShares>("limit_shares");
  out += entry<LimitedBy>("limited_by");
  out += entry<Snapshot>("snapshot");
  out += entry<SeriesPoint>("series_point");
  out += entry<SeriesRecord>("series");
  out += entry<RateRecord>("wifi_rate");
  out += entry<StationRecord>("wifi_station");
  out += entry<LinkRecord>("link");
  out +=
      "});\n"
      "\n"
      "// Each record's keys by name (EVENT.type is 'type'): the console reads the\n"
      "// host's members through these.\n";
  out += constant("SESSION", "session");
  out += constant("EVENT", "event");
  out += constant("LIMIT_SHARES", "limit_shares");
  out += constant("LIMITED_BY", "limited_by");
  out += constant("SNAPSHOT", "snapshot");
  out += constant("SERIES_POINT", "series_point");
  out += constant("SERIES", "series");
  out += constant("WIFI_RATE", "wifi_rate");
  out += constant("WIFI_STATION", "wifi_station");
  out += constant("LINK", "link");
  out +=
      "\n"
      "function keyNames(record) {\n"
      "  return Object.freeze(Object.fromEntries(Object.keys(record).map((k) => [k, k])));\n"
      "}\n";
  return out;
}

}  // namespace
}  // namespace zandrel::records

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: schema_js OUT\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << zandrel::records::schemaJs();
  out.close();
  if (!out) {
    std::fprintf(stderr, "schema_js: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
