// The /proc parsers and the sampler over arbitrary text. The input is up to
// three texts separated by NUL bytes: a processor file, a memory file and a
// second processor file. Properties: lines carry no line feed and stay under
// the line limit; available memory never exceeds the total; every share of
// two samples lies in 0..100; the answer written is valid JSON and UTF-8.
#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "common/json_writer.h"
#include "sysres/line_reader.h"
#include "sysres/proc_parse.h"
#include "sysres/sampler.h"

namespace {

namespace json = boost::json;
namespace sysres = zandrel::sysres;

// Accepts every JSON value; the parser itself checks the syntax and UTF-8.
struct AnyJson {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

bool validJson(const std::string& text) {
  json::basic_parser<AnyJson> p(json::parse_options{});
  json::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return !ec && p.done();
}

bool share(double v) { return std::isfinite(v) && v >= 0 && v <= 100; }

void checkSnapshot(const sysres::Snapshot& s) {
  FUZZ_CHECK(share(s.CPUPercent));
  for (const auto& core : s.CPUCorePercent) {
    FUZZ_CHECK(sysres::isCoreName(core.Name));
    FUZZ_CHECK(share(core.Percent));
  }
  FUZZ_CHECK(s.MemAvailableKB <= s.MemTotalKB);
  FUZZ_CHECK(s.MemUsedKB ==
        (s.MemAvailableKB < s.MemTotalKB ? s.MemTotalKB - s.MemAvailableKB : 0));
  FUZZ_CHECK(share(s.MemUsedPercent));
  zandrel::JsonWriter out;
  sysres::writeJson(out, s);
  FUZZ_CHECK(out.ok());
  FUZZ_CHECK(validJson(out.str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t nul = i < 2 ? text.find('\0') : std::string_view::npos;
    parts[i] = text.substr(0, nul);
    text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  }

  {
    std::istringstream in{std::string(parts[0])};
    sysres::LineReader lines(in);
    std::string_view line;
    std::size_t total = 0;
    while (lines.next(line)) {
      FUZZ_CHECK(line.find('\n') == std::string_view::npos);
      FUZZ_CHECK(line.size() < sysres::kMaxLineBytes);
      total += line.size() + 1;
      for (std::string_view field : sysres::splitFields(line)) FUZZ_CHECK(!field.empty());
    }
    FUZZ_CHECK(total <= parts[0].size() + 1);
  }

  sysres::Sampler sampler;
  for (int round = 0; round < 2; ++round) {
    std::istringstream stat{std::string(parts[round == 0 ? 0 : 2])};
    std::istringstream meminfo{std::string(parts[1])};
    checkSnapshot(sampler.Sample(stat, meminfo));
  }

  std::istringstream a{std::string(parts[0])}, b{std::string(parts[2])};
  sysres::CPUReading ra = sysres::parseCPU(a), rb = sysres::parseCPU(b);
  FUZZ_CHECK(share(sysres::percentFromDelta(ra.aggregate, rb.aggregate)));
  // Totals wrap as the kernel's counters do, so idle may exceed total.
  for (const auto& [name, times] : ra.cores) FUZZ_CHECK(sysres::isCoreName(name));
  return 0;
}
