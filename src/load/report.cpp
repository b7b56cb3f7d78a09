#include "load/report.h"

#include <cstdio>

#include "common/json_writer.h"

namespace zandrel::load {

double mbps(std::uint64_t bytes, double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<double>(bytes) * 8 / seconds / 1e6;
}

Interval IntervalMeter::next(Instant now, const Totals& t) {
  Interval i;
  i.start = toSeconds(last_at_ - origin_);
  i.end = toSeconds(now - origin_);
  double span = toSeconds(now - last_at_);
  i.download_mbps = mbps(t.download_bytes - last_.download_bytes, span);
  i.upload_mbps = mbps(t.upload_bytes - last_.upload_bytes, span);
  last_at_ = now;
  last_ = t;
  return i;
}

namespace {

std::string format(const char* fmt, auto... args) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  return std::string(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

std::string optionalMbps(const std::optional<double>& v) {
  return v ? format("%12.1f", *v) : format("%12s", "-");
}

}  // namespace

std::string intervalHeader() {
  return format("%-15s %12s %12s %12s %12s\n", "Interval", "Down Mbps", "Up Mbps", "Server down",
                "Server up");
}

std::string intervalLine(const Interval& i) {
  std::string range = format("%6.2f-%-6.2f s", i.start, i.end);
  return format("%-15s %12.1f %12.1f", range.c_str(), i.download_mbps, i.upload_mbps) + " " +
         optionalMbps(i.server_download_mbps) + " " + optionalMbps(i.server_upload_mbps) + "\n";
}

std::string summaryText(const RunReport& r) {
  std::string out = "- - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - -\n";
  out += format("Session %s, %lld threads, dir %s%s, %d streams opened\n", r.id.c_str(),
                static_cast<long long>(r.threads), r.dir.c_str(), r.joined ? " (joined)" : "",
                r.streams_opened);
  double local_dl = mbps(r.local.download_bytes, r.local_seconds);
  double local_ul = mbps(r.local.upload_bytes, r.local_seconds);
  out += format("Client: %.2f s; server: %s\n", r.local_seconds,
                r.server ? format("%.2f s, state %s", r.server->elapsed_seconds, r.server->state.c_str()).c_str()
                         : "no answer");
  out += format("%-9s %16s %12s %16s %12s %16s %12s\n", "", "Bytes (client)", "Mbps", "Bytes (server)",
                "Mbps", "Bytes diff", "Mbps diff");
  auto row = [&](const char* name, std::uint64_t bytes, double local, std::int64_t sbytes, double smbps) {
    if (!r.server) return format("%-9s %16llu %12.1f %16s %12s %16s %12s\n", name,
                                 static_cast<unsigned long long>(bytes), local, "-", "-", "-", "-");
    return format("%-9s %16llu %12.1f %16lld %12.1f %+16lld %+12.1f\n", name,
                  static_cast<unsigned long long>(bytes), local, static_cast<long long>(sbytes), smbps,
                  static_cast<long long>(static_cast<std::int64_t>(bytes) - sbytes), local - smbps);
  };
  out += row("Download", r.local.download_bytes, local_dl, r.server ? r.server->download_bytes : 0,
             r.server ? r.server->average_download_mbps : 0);
  out += row("Upload", r.local.upload_bytes, local_ul, r.server ? r.server->upload_bytes : 0,
             r.server ? r.server->average_upload_mbps : 0);
  out += format("Whole messages: %llu received, %llu sent\n",
                static_cast<unsigned long long>(r.local.download_messages),
                static_cast<unsigned long long>(r.local.upload_messages));
  if (r.server) {
    out += "Timeline:\n";
    for (const Event& e : r.server->events) {
      out += format("  %-35s %-13s", e.at.c_str(), e.type.c_str());
      if (e.outage_ms) out += format(" outage %lld ms", static_cast<long long>(e.outage_ms));
      if (e.download_mbps || e.upload_mbps)
        out += format(" (down %.1f Mbps, up %.1f Mbps)", e.download_mbps, e.upload_mbps);
      out += "\n";
    }
  }
  for (const std::string& p : r.problems) out += "problem: " + p + "\n";
  return out;
}

std::string summaryJson(const RunReport& r) {
  JsonWriter w;
  w.beginObject();
  w.key("url").string(r.url);
  w.key("id").string(r.id);
  w.key("threads").integer(r.threads);
  w.key("dir").string(r.dir);
  w.key("joined").boolean(r.joined);
  w.key("seconds").number(r.seconds);
  w.key("streams_opened").integer(r.streams_opened);
  w.key("intervals").beginArray();
  for (const Interval& i : r.intervals) {
    w.beginObject();
    w.key("start").number(i.start);
    w.key("end").number(i.end);
    w.key("download_mbps").number(i.download_mbps);
    w.key("upload_mbps").number(i.upload_mbps);
    w.key("server_download_mbps");
    i.server_download_mbps ? w.number(*i.server_download_mbps) : w.null();
    w.key("server_upload_mbps");
    i.server_upload_mbps ? w.number(*i.server_upload_mbps) : w.null();
    w.endObject();
  }
  w.endArray();
  w.key("local").beginObject();
  w.key("seconds").number(r.local_seconds);
  w.key("download_bytes").uinteger(r.local.download_bytes);
  w.key("upload_bytes").uinteger(r.local.upload_bytes);
  w.key("download_messages").uinteger(r.local.download_messages);
  w.key("upload_messages").uinteger(r.local.upload_messages);
  w.key("download_mbps").number(mbps(r.local.download_bytes, r.local_seconds));
  w.key("upload_mbps").number(mbps(r.local.upload_bytes, r.local_seconds));
  w.endObject();
  w.key("server");
  if (r.server) {
    const Snapshot& s = *r.server;
    w.beginObject();
    w.key("state").string(s.state);
    w.key("elapsed_seconds").number(s.elapsed_seconds);
    w.key("active_streams").integer(s.active_streams);
    w.key("download_bytes").integer(s.download_bytes);
    w.key("upload_bytes").integer(s.upload_bytes);
    w.key("average_download_mbps").number(s.average_download_mbps);
    w.key("average_upload_mbps").number(s.average_upload_mbps);
    w.key("peak_download_mbps").number(s.peak_download_mbps);
    w.key("peak_upload_mbps").number(s.peak_upload_mbps);
    w.endObject();
    w.key("difference").beginObject();
    w.key("download_bytes").integer(static_cast<std::int64_t>(r.local.download_bytes) - s.download_bytes);
    w.key("upload_bytes").integer(static_cast<std::int64_t>(r.local.upload_bytes) - s.upload_bytes);
    w.key("download_mbps").number(mbps(r.local.download_bytes, r.local_seconds) - s.average_download_mbps);
    w.key("upload_mbps").number(mbps(r.local.upload_bytes, r.local_seconds) - s.average_upload_mbps);
    w.endObject();
    w.key("events").beginArray();
    for (const Event& e : s.events) {
      w.beginObject();
      w.key("type").string(e.type);
      w.key("at").string(e.at);
      w.key("outage_ms").integer(e.outage_ms);
      w.key("download_mbps").number(e.download_mbps);
      w.key("upload_mbps").number(e.upload_mbps);
      w.endObject();
    }
    w.endArray();
  } else {
    w.null();
    w.key("difference").null();
    w.key("events").beginArray().endArray();
  }
  w.key("problems").beginArray();
  for (const std::string& p : r.problems) w.string(p);
  w.endArray();
  w.endObject();
  return w.take() + "\n";
}

}  // namespace zandrel::load
