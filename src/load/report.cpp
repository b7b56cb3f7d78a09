/*
 * Turns a finished or running measurement into its printed forms: text lines and a summary for
 * people, JSON and CSV for scripts. Cumulative totals become intervals by subtraction, the
 * intervals are summed into one average, and that average is set against the link's nominal rate.
 * The text summary works on the finished report directly, while the JSON summary and the stream's
 * end line share one member writer, so those two cannot drift apart. Apart from the interval
 * meter, which remembers the last reading, the code keeps no state. Human-readable numbers get
 * thousands separators; JSON and CSV numbers do not.
 */
#include "load/report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "common/api_records_json.h"
#include "common/json_writer.h"
#include "common/units.h"

namespace zandrel::load {

// Subtracts the previous reading from this one, then keeps this one as the next baseline, so
// successive intervals are back to back with no byte lost or counted twice. Calls must come in
// time order with totals that never shrink: the byte counts are unsigned, and a smaller total
// would wrap to a huge difference. Upload is taken from the acknowledged count, not from the
// written one.
Interval IntervalMeter::next(Instant now, const Totals& t) {
  Interval i;
  i.start = toSeconds(last_at_ - origin_);
  i.end = toSeconds(now - origin_);
  double span = toSeconds(now - last_at_);
  i.download_bytes = t.download_bytes - last_.download_bytes;
  i.upload_bytes = t.upload_acked - last_.upload_acked;
  i.download_mbps = mbps(static_cast<double>(i.download_bytes), span);
  i.upload_mbps = mbps(static_cast<double>(i.upload_bytes), span);
  last_at_ = now;
  last_ = t;
  return i;
}

// Divides summed bytes by the whole span instead of averaging the lines' rates, so a short last
// line weighs only its own length. With 100 Mbit/s over 0-1 s and 50 Mbit/s over 1-1.5 s the
// result is 125 / 1.5 = 83.3, where a plain mean of the rates would say 75. A gap between lines
// would count as time without traffic.
SpanAverage averageOf(const std::vector<Interval>& lines) {
  SpanAverage a;
  if (lines.empty()) return a;
  a.start = lines.front().start;
  a.end = lines.back().end;
  for (const Interval& i : lines) {
    a.download_bytes += i.download_bytes;
    a.upload_bytes += i.upload_bytes;
  }
  a.download_mbps = mbps(static_cast<double>(a.download_bytes), a.end - a.start);
  a.upload_mbps = mbps(static_cast<double>(a.upload_bytes), a.end - a.start);
  return a;
}

std::string groupDigits(std::uint64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits still to come, this one included, are a multiple
    // of three. For 1234567 that holds at i = 1 (6 left) and i = 4 (3 left); the test on i keeps a
    // six-digit number from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string groupDigitsSigned(std::int64_t v) {
  if (v == 0) return "0";
  // The magnitude of INT64_MIN does not fit in int64 but does in uint64.
  const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return (v < 0 ? "-" : "+") + groupDigits(magnitude);
}

std::string groupFixed(double v, int decimals) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return "?";
  std::string text(buf, static_cast<std::size_t>(n));
  std::size_t begin = text[0] == '-' ? 1 : 0;
  std::size_t point = text.find('.');
  std::size_t end = point == std::string::npos ? text.size() : point;
  if (text.find_first_not_of("0123456789", begin) < end) return text;  // inf, nan
  // Works from the point towards the left, so an insertion never shifts a place still to be
  // visited. "12345.7" has end = 5: a comma goes in at 2, and the loop stops there. The strict
  // comparison with begin + 3 keeps "123" and "-123" free of a leading comma.
  for (std::size_t at = end; at > begin + 3; at -= 3) text.insert(at - 3, ",");
  return text;
}

namespace {

// Holds at most 255 characters; longer output is cut there, because snprintf returns the length it
// wanted and not the length it wrote. Text of unbounded length is better appended to the string
// directly, as the summary does with its problem lines. Strings must be passed as c_str(), since
// the arguments go through C varargs.
std::string format(const char* fmt, auto... args) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  return std::string(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// Padded to 12 also when there is no value, so that the "-" stays under its column heading.
std::string optionalMbps(const std::optional<double>& v) {
  return format("%12s", v ? groupFixed(*v, 1).c_str() : "-");
}

// Caps at INT64_MAX, so that a client count beyond the signed range cannot turn negative before
// the server's signed count is subtracted from it.
std::int64_t signedBytes(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
}

// Rounded half away from zero, as in the JSON, before printing.
double roundTo(double v, double scale) { return std::round(v * scale) / scale; }

// Rounding before printing keeps text and JSON equal on ties: 0.125 becomes 0.13 here, while
// printf alone may round the exact tie to even and show 0.12.
std::string optionalMs(const std::optional<double>& v) {
  return v ? groupFixed(roundTo(*v, 100), 2) + " ms" : std::string("-");
}

std::string optionalRpm(const std::optional<double>& v) { return v ? groupFixed(roundTo(*v, 1), 0) : "-"; }

std::string responsivenessText(const Responsiveness& x, std::uint64_t failed) {
  std::string out;
  if (x.rpm) {
    // The band is printed by its length, so it needs no terminating zero.
    out += format("Responsiveness: %s RPM, %.*s (foreign %s, self %s)\n", optionalRpm(x.rpm).c_str(),
                  static_cast<int>(x.band.size()), x.band.data(), optionalRpm(x.rpm_foreign).c_str(),
                  optionalRpm(x.rpm_self).c_str());
  } else {
    out += "Responsiveness: unknown, no latency under load was measured\n";
  }
  out += "  Latency idle " + optionalMs(x.idle_ms) + "; loaded median " + optionalMs(x.loaded_median_ms) +
         ", p90 " + optionalMs(x.loaded_p90_ms) + ", trimmed mean " + optionalMs(x.loaded_trimmed_mean_ms);
  // Only the plus sign is added by hand; a negative increase brings its own minus from the number.
  if (x.increase_ms) out += "; increase " + std::string(*x.increase_ms >= 0 ? "+" : "") + optionalMs(x.increase_ms);
  out += "\n";
  out += format("  Samples: %s idle, %s foreign, %s self", groupDigits(x.idle_samples).c_str(),
                groupDigits(x.foreign_samples).c_str(), groupDigits(x.self_samples).c_str());
  if (failed > 0) out += format("; %s probes failed", groupDigits(failed).c_str());
  return out + "\n";
}

// Latencies in ms to 0.01 ms, RPM whole; null while unknown.
void optionalRounded(JsonWriter& w, const std::optional<double>& v, double scale) {
  if (v) {
    w.number(roundTo(*v, scale));
  } else {
    w.null();
  }
}

// Every key is written on each call, with null for a figure that is unknown, so a script can rely
// on the object's shape.
void responsivenessJson(JsonWriter& w, const Responsiveness& x) {
  w.beginObject();
  w.key("idle_ms");
  optionalRounded(w, x.idle_ms, 100);
  w.key("loaded_ms").beginObject();
  w.key("median");
  optionalRounded(w, x.loaded_median_ms, 100);
  w.key("p90");
  optionalRounded(w, x.loaded_p90_ms, 100);
  w.key("trimmed_mean");
  optionalRounded(w, x.loaded_trimmed_mean_ms, 100);
  w.endObject();
  w.key("increase_ms");
  optionalRounded(w, x.increase_ms, 100);
  w.key("rpm");
  optionalRounded(w, x.rpm, 1);
  w.key("rpm_foreign");
  optionalRounded(w, x.rpm_foreign, 1);
  w.key("rpm_self");
  optionalRounded(w, x.rpm_self, 1);
  w.key("band");
  x.band.empty() ? w.null() : w.string(x.band);
  w.key("samples").beginObject();
  w.key("idle").uinteger(x.idle_samples);
  w.key("foreign").uinteger(x.foreign_samples);
  w.key("self").uinteger(x.self_samples);
  w.endObject();
  w.endObject();
}

// "download limited by: link (link 0.92, client 0.05, host 0.03)", a line
// per direction the server judged.
std::string limitedByText(const LimitedBy& l) {
  std::string out;
  // Pairs each name with a pointer to its optional, which avoids copying the records. *d is
  // therefore the optional itself, and a direction without a judgement is skipped; with neither
  // judged the text is empty.
  for (auto [name, d] : {std::pair{"download", &l.download}, std::pair{"upload", &l.upload}}) {
    if (!*d) continue;
    out += format("%s limited by: %s (link %.2f, client %.2f, host %.2f)\n", name, (*d)->verdict.c_str(),
                  (*d)->link, (*d)->client, (*d)->host);
  }
  return out;
}

// Writes into an object the caller has already opened, so the stream's line can put its "event"
// first and the summary can use the same members in its array.
void intervalMembers(JsonWriter& w, const Interval& i) {
  w.key("start").number(i.start);
  w.key("end").number(i.end);
  w.key("download_bytes").uinteger(i.download_bytes);
  w.key("upload_bytes").uinteger(i.upload_bytes);
  w.key("download_mbps").number(i.download_mbps);
  w.key("upload_mbps").number(i.upload_mbps);
  w.key("server_download_mbps");
  i.server_download_mbps ? w.number(*i.server_download_mbps) : w.null();
  w.key("server_upload_mbps");
  i.server_upload_mbps ? w.number(*i.server_upload_mbps) : w.null();
  w.key("loaded_ms");
  optionalRounded(w, i.loaded_ms, 100);
  // Unlike the server rates above, which become null, this key is left out altogether when there
  // is no judgement.
  if (i.server_limited_by) {
    w.key("limited_by");
    records::writeJson(w, *i.server_limited_by);
  }
}

// Declared ahead because the two public functions that use it come before its definition in the
// second unnamed namespace below, which is the same namespace within this source.
void summaryMembers(JsonWriter& w, const RunReport& r);

// The run's averages against the link's nominal rate, each tested direction.
std::vector<AgainstNominal> againstNominalOf(const RunReport& r) {
  const SpanAverage avg = averageOf(r.intervals);
  // The direction is tested by exclusion: "both" differs from "ul" and from "dl", so it switches
  // on download and upload alike, while "dl" leaves only download.
  return againstNominal(r.link, r.dir != "ul", avg.download_mbps, r.dir != "dl", avg.upload_mbps);
}

}  // namespace

std::string intervalHeader() {
  return format("%-15s %12s %12s %12s %12s\n", "Interval", "Down Mbps", "Up Mbps", "Server down",
                "Server up");
}

std::string intervalLine(const Interval& i) {
  // The range is 6 + 1 + 6 + 2 = 15 characters wide for times of up to six characters, which is
  // the width of the header's first column. A change to one width needs the same change in the
  // other.
  std::string range = format("%6s-%-6s s", groupFixed(i.start, 2).c_str(), groupFixed(i.end, 2).c_str());
  return format("%-15s %12s %12s", range.c_str(), groupFixed(i.download_mbps, 1).c_str(),
                groupFixed(i.upload_mbps, 1).c_str()) + " " +
         optionalMbps(i.server_download_mbps) + " " + optionalMbps(i.server_upload_mbps) + "\n";
}

// Builds the text top down from figures over different spans: first the average of the lines, then
// the counts at the stop or end, then what arrived later. The totals of these parts need not
// agree. For a joined run the server's column covers the whole session, so the labels change and
// no difference is shown.
std::string summaryText(const RunReport& r) {
  std::string out = "- - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - -\n";
  out += format("Session %s, %lld threads%s, dir %s%s, %d streams opened\n", r.id.c_str(),
                static_cast<long long>(r.threads), r.joined ? " (the session's)" : "", r.dir.c_str(),
                r.joined ? ", joined" : "", r.streams_opened);

  const SpanAverage avg = averageOf(r.intervals);
  out += format("Average over the lines, %s-%s s:\n", groupFixed(avg.start, 2).c_str(),
                groupFixed(avg.end, 2).c_str());
  out += format("  %-9s %18s bytes %10s Mbps\n", "Download", groupDigits(avg.download_bytes).c_str(),
                groupFixed(avg.download_mbps, 2).c_str());
  out += format("  %-9s %18s bytes %10s Mbps\n", "Upload", groupDigits(avg.upload_bytes).c_str(),
                groupFixed(avg.upload_mbps, 2).c_str());

  const char* end_name = r.joined ? "At the end" : "At the stop";
  const char* server_name = r.joined ? "session" : "server";
  std::string server_part = "no answer";
  if (r.server) {
    server_part = format("%s s, state %s", groupFixed(r.server->elapsed_seconds, 2).c_str(), r.server->state.c_str());
    if (r.joined) server_part = "every participant since its start, " + server_part;
  }
  out += format("%s, client %s s; %s: %s\n", end_name, groupFixed(r.end_seconds, 2).c_str(), server_name,
                server_part.c_str());
  // Client and server counts are only comparable when the run was not joined; this flag governs
  // both the heading and the cells in row, which must stay in step for the columns to line up.
  const bool difference = r.server && !r.joined;
  out += format("  %-9s %18s", "", "Bytes (client)");
  if (r.server) out += format(" %18s", r.joined ? "Bytes (session)" : "Bytes (server)");
  if (difference) out += format(" %16s", "Difference");
  if (r.server) out += format(" %16s", r.joined ? "Session avg Mbps" : "Server avg Mbps");
  out += "\n";
  auto row = [&](const char* name, std::uint64_t client, std::int64_t server, double server_mbps) {
    std::string line = format("  %-9s %18s", name, groupDigits(client).c_str());
    if (r.server) {
      line += format(" %18s", server < 0 ? groupDigitsSigned(server).c_str()
                                         : groupDigits(static_cast<std::uint64_t>(server)).c_str());
      // Client minus server: 1,000 bytes against 900 prints "+100", and a server that counted more
      // gives a minus.
      if (difference) line += format(" %16s", groupDigitsSigned(signedBytes(client) - server).c_str());
      line += format(" %16s", groupFixed(server_mbps, 2).c_str());
    }
    return line + "\n";
  };
  // The zeros passed without a server answer are never printed, since row leaves out the server
  // cells then.
  out += row("Download", r.at_end.download_bytes, r.server ? r.server->download_bytes : 0,
             r.server ? r.server->average_download_mbps : 0);
  out += row("Upload", r.at_end.upload_bytes, r.server ? r.server->upload_bytes : 0,
             r.server ? r.server->average_upload_mbps : 0);

  if (r.server && r.server->limited_by) out += limitedByText(*r.server->limited_by);
  out += linkText(r.link, againstNominalOf(r));
  if (r.shared && !r.joined)
    out += "Others took part in this session: the server's counts hold their bytes too\n";
  // Subtracting the smaller of the two counts stops at 0 where a plain unsigned subtraction could
  // wrap, should the count at the end ever exceed the local one.
  const std::uint64_t after = r.local.download_bytes - std::min(r.local.download_bytes, r.at_end.download_bytes);
  const char* end_word = r.joined ? "end" : "stop";
  if (after > 0) {
    out += format("After the %s: %s download bytes more (the messages under way)", end_word,
                  groupDigits(after).c_str());
    if (r.cut_messages > 0)
      out += format("; %s cut short by the %s", groupDigits(r.cut_messages).c_str(), end_word);
    out += "\n";
  } else if (r.cut_messages > 0) {
    // Reached when messages were cut but no bytes came after the end, so the cut count still gets
    // a line of its own.
    out += format("Download messages cut short by the %s: %s\n", end_word, groupDigits(r.cut_messages).c_str());
  }
  out += format("Whole messages: %s received, %s sent\n", groupDigits(r.local.download_messages).c_str(),
                groupDigits(r.local.upload_messages).c_str());
  if (r.server) {
    out += "Timeline:\n";
    for (const Event& e : r.server->events) {
      out += format("  %-35s %-13s", e.at.c_str(), e.type.c_str());
      // Outage and rates are shown only when they are not zero, which keeps events that carry
      // neither down to time and type.
      if (e.outage_ms > 0)
        out += format(" outage %s ms", groupDigits(static_cast<std::uint64_t>(e.outage_ms)).c_str());
      if (e.download_mbps || e.upload_mbps)
        out += format(" (down %s Mbps, up %s Mbps)", groupFixed(e.download_mbps, 1).c_str(),
                      groupFixed(e.upload_mbps, 1).c_str());
      out += "\n";
    }
  }
  out += responsivenessText(r.responsiveness, r.probes_failed);
  for (const std::string& p : r.problems) out += "problem: " + p + "\n";
  return out;
}

std::string summaryJson(const RunReport& r) {
  JsonWriter w;
  w.beginObject();
  summaryMembers(w, r);
  w.endObject();
  return w.take() + "\n";
}

std::string streamEndLine(const RunReport& r) {
  JsonWriter w;
  w.beginObject();
  w.key("event").string("end");
  summaryMembers(w, r);
  w.endObject();
  return w.take() + "\n";
}

// Idle latency and the host's first view of the link are read from the report, so both must be
// filled in before this is called; otherwise they appear as null.
std::string streamStartLine(const RunReport& r) {
  JsonWriter w;
  w.beginObject();
  w.key("event").string("start");
  w.key("url").string(r.url);
  w.key("id").string(r.id);
  w.key("threads").integer(r.threads);
  w.key("dir").string(r.dir);
  w.key("joined").boolean(r.joined);
  w.key("seconds").number(r.seconds);
  w.key("idle_ms");
  optionalRounded(w, r.responsiveness.idle_ms, 100);
  w.key("idle_samples").uinteger(r.responsiveness.idle_samples);
  w.key("link");
  // Both arms of a conditional need a common type, and writeJson returns nothing, so the result of
  // null() is discarded by the cast.
  r.link.start ? records::writeJson(w, *r.link.start) : static_cast<void>(w.null());
  w.endObject();
  return w.take() + "\n";
}

std::string streamIntervalLine(const Interval& i) {
  JsonWriter w;
  w.beginObject();
  w.key("event").string("interval");
  intervalMembers(w, i);
  w.endObject();
  return w.take() + "\n";
}

std::string csvHeader() {
  return "seconds,download_mbps,upload_mbps,loaded_ms,nominal_download_mbps,nominal_upload_mbps\n";
}

// Uses plain format and not groupFixed, because a thousands comma would split a field. Missing
// values leave their field empty but keep the comma, so a row has six fields in any case: 2 s,
// 940.5 down, 0 up, no latency and a nominal 1000 down only gives
// "2.000,940.500,0.000,,1000.000,".
std::string csvRow(const Interval& i, const records::Nominal& nominal) {
  std::string row = format("%.3f,%.3f,%.3f,", i.end, i.download_mbps, i.upload_mbps);
  if (i.loaded_ms) row += format("%.2f", *i.loaded_ms);
  row += ",";
  if (nominal.download_mbps) row += format("%.3f", *nominal.download_mbps);
  row += ",";
  if (nominal.upload_mbps) row += format("%.3f", *nominal.upload_mbps);
  return row + "\n";
}

namespace {

// Adds members to an object that the caller opens and closes. Parts that depend on the server's
// answer stay present without it, as null or as an empty array, so scripts find the same top-level
// keys here either way.
void summaryMembers(JsonWriter& w, const RunReport& r) {
  w.key("url").string(r.url);
  w.key("id").string(r.id);
  w.key("threads").integer(r.threads);
  w.key("dir").string(r.dir);
  w.key("joined").boolean(r.joined);
  w.key("shared").boolean(r.shared);
  w.key("seconds").number(r.seconds);
  w.key("streams_opened").integer(r.streams_opened);
  w.key("intervals").beginArray();
  for (const Interval& i : r.intervals) {
    w.beginObject();
    intervalMembers(w, i);
    w.endObject();
  }
  w.endArray();
  const SpanAverage avg = averageOf(r.intervals);
  w.key("average").beginObject();
  w.key("start").number(avg.start);
  w.key("end").number(avg.end);
  w.key("download_bytes").uinteger(avg.download_bytes);
  w.key("upload_bytes").uinteger(avg.upload_bytes);
  w.key("download_mbps").number(avg.download_mbps);
  w.key("upload_mbps").number(avg.upload_mbps);
  w.endObject();
  w.key("at_end").beginObject();
  w.key("seconds").number(r.end_seconds);
  w.key("download_bytes").uinteger(r.at_end.download_bytes);
  // These are bytes written to the sockets, whereas the average's upload counts acknowledged
  // bytes, so the two can differ even over the same span.
  w.key("upload_bytes").uinteger(r.at_end.upload_bytes);
  w.endObject();
  w.key("local").beginObject();
  w.key("download_bytes").uinteger(r.local.download_bytes);
  w.key("upload_bytes").uinteger(r.local.upload_bytes);
  w.key("download_messages").uinteger(r.local.download_messages);
  w.key("upload_messages").uinteger(r.local.upload_messages);
  w.key("cut_messages").uinteger(r.cut_messages);
  w.endObject();
  w.key("server");
  if (r.server) {
    // The server's figures a script compares with the client's, then its
    // RTT estimates and who limited each direction, when it gave them.
    w.beginObject();
    records::writeMembers(w, *r.server,
                          {"state", "threads", "elapsed_seconds", "active_streams", "download_bytes", "upload_bytes",
                           "average_download_mbps", "average_upload_mbps", "peak_download_mbps", "peak_upload_mbps",
                           "rtt_download_ms", "rtt_upload_ms", "rtt_idle_ms", "limited_by"});
    w.endObject();
  } else {
    w.null();
  }
  w.key("difference");
  // Null for a joined run, as the session's counts include other participants and the time before
  // this client came.
  if (r.server && !r.joined) {
    w.beginObject();
    w.key("download_bytes").integer(signedBytes(r.at_end.download_bytes) - r.server->download_bytes);
    w.key("upload_bytes").integer(signedBytes(r.at_end.upload_bytes) - r.server->upload_bytes);
    w.endObject();
  } else {
    w.null();
  }
  w.key("events").beginArray();
  if (r.server) {
    // Every member of each, 0 included (the host leaves those out).
    for (const Event& e : r.server->events) records::writeRecord(w, e, records::Blanks::written);
  }
  w.endArray();
  w.key("problems").beginArray();
  for (const std::string& p : r.problems) w.string(p);
  w.endArray();
  w.key("responsiveness");
  responsivenessJson(w, r.responsiveness);
  linkMembers(w, r.link, againstNominalOf(r));
}

}  // namespace

}  // namespace zandrel::load
