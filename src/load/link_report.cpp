/*
 * Sets a measured throughput beside the rate the link nominally offers, and renders both as text
 * and as JSON members. One nominal is picked from the link view, and each tested direction that it
 * has a rate for becomes an entry. The text and the JSON take that list from their caller and
 * share the sentence built per entry, so given the same list they agree.
 */
#include "load/link_report.h"

#include <cstdio>

#include "common/api_records_json.h"

namespace zandrel::load {

namespace {

// snprintf returns the length the whole text would have had, so it is clamped to the 255
// characters that fit; a negative return gives an empty string.
std::string format(const char* fmt, auto... args) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  return std::string(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// Whole Mbit/s from 10 on, one decimal below ("94", "866.7" as "867", "5.5").
std::string mbpsText(double v) { return v >= 10 ? format("%.0f", v) : format("%.1f", v); }

// Without a bitrate the answer is "-" even when a standard is known; 54 with "legacy" gives "54",
// 867 with "VHT" gives "867 VHT".
std::string rateText(const std::optional<records::RateRecord>& r) {
  if (!r || !r->bitrate_mbps) return "-";
  std::string out = mbpsText(*r->bitrate_mbps);
  if (!r->standard.empty() && r->standard != "legacy") out += " " + r->standard;
  return out;
}

// "signal -52 dBm, tx 867 VHT / rx 780 VHT Mbit/s, 5 GHz"
std::string stationText(const records::StationRecord& s) {
  std::string out;
  const auto& signal = s.signal_dbm ? s.signal_dbm : s.signal_avg_dbm;
  out += signal ? format("signal %lld dBm", static_cast<long long>(*signal)) : std::string("signal -");
  out += ", tx " + rateText(s.tx) + " / rx " + rateText(s.rx) + " Mbit/s";
  if (!s.band.empty()) out += ", " + s.band;
  return out;
}

std::string hostLinkText(const std::optional<records::LinkRecord>& l) {
  if (!l) return "no answer (the host has no link endpoint)";
  std::string out = l->client_ip;
  if (!l->mac.empty()) out += " (" + l->mac + ")";
  // Without a port, the interface, kind, speed, duplex and Wi-Fi are left out, whatever they hold.
  if (!l->port.empty()) {
    out += " on " + l->interface;
    if (l->port != l->interface) out += " port " + l->port;
    out += ", " + l->port_kind;
    if (l->speed_mbps) out += format(" %lld Mbit/s", static_cast<long long>(*l->speed_mbps));
    if (!l->duplex.empty() && l->duplex != "unknown") out += " " + l->duplex + " duplex";
    if (l->wifi) out += ", " + stationText(*l->wifi);
  }
  if (!l->reason.empty()) out += (l->port.empty() ? ": " : "; ") + l->reason;
  return out;
}

void optionalNumber(JsonWriter& w, const std::optional<double>& v) { v ? w.number(*v) : w.null(); }

}  // namespace

// The end is tried before the start, so the later host answer with a basis wins; the client's own
// station counts only when neither has one. An empty source means that no nominal was found.
std::pair<records::Nominal, std::string> runNominal(const LinkView& v) {
  for (const auto* l : {&v.end, &v.start}) {
    if (!*l) continue;
    records::Nominal n = records::hostNominal(**l);
    if (!n.basis.empty()) return {n, "host"};
  }
  if (v.own && v.own->station) {
    records::Nominal n = records::ownNominal(*v.own->station);
    if (!n.basis.empty()) return {n, "client"};
  }
  return {};
}

std::vector<AgainstNominal> againstNominal(const LinkView& v, bool download, double download_mbps,
                                           bool upload, double upload_mbps) {
  const std::pair<records::Nominal, std::string> nominal = runNominal(v);
  const records::Nominal& n = nominal.first;
  const std::string& source = nominal.second;
  std::vector<AgainstNominal> out;
  // The list holds at most one entry per direction. The parameter nominal hides the outer pair,
  // and the braces fill AgainstNominal by position, so its member order matters here.
  auto add = [&](const char* name, bool tested, double measured, const std::optional<double>& nominal) {
    if (tested && nominal) out.push_back({name, measured, *nominal, n.basis, n.goodput_share, source});
  };
  add("download", download, download_mbps, n.download_mbps);
  add("upload", upload, upload_mbps, n.upload_mbps);
  return out;
}

// Any basis but "port" reads as Wi-Fi; a goodput_share of 0.65 prints as "65 %".
std::string againstNominalText(const AgainstNominal& a) {
  if (a.basis == "port")
    return mbpsText(a.measured_mbps) + " of " + mbpsText(a.nominal_mbps) + " Mbit/s port (TCP carries at most " +
           mbpsText(a.expectedMbps()) + ")";
  return mbpsText(a.measured_mbps) + " Mbit/s at a " + mbpsText(a.nominal_mbps) + " Mbit/s PHY rate (Wi-Fi carries about " +
         format("%.0f", a.goodput_share * 100) + " %: " + mbpsText(a.expectedMbps()) + ")";
}

std::string linkText(const LinkView& v, const std::vector<AgainstNominal>& against) {
  std::string out;
  if (v.start || v.end) {
    // Equal answers fold into one unqualified line. With only one answer, same is false, so its
    // line says whether it is from the start or the end.
    const bool same = v.start && v.end && *v.start == *v.end;
    if (v.start) out += "Link (host's view" + std::string(same ? "" : " at the start") + "): " + hostLinkText(v.start) + "\n";
    if (v.end && !same) out += "Link (host's view at the end): " + hostLinkText(v.end) + "\n";
  } else {
    out += "Link (host's view): " + hostLinkText(std::nullopt) + "\n";
  }
  if (v.own) {
    if (v.own->station)
      out += "Own Wi-Fi: " + v.own->interface + " to access point " + v.own->station->mac + ", " +
             stationText(*v.own->station) + "\n";
    else
      out += "Own Wi-Fi: none (" + v.own->reason + ")\n";
  }
  for (const AgainstNominal& a : against)
    out += a.direction + " against the link: " + againstNominalText(a) +
           (a.source == "client" ? " (this client's Wi-Fi)" : "") + "\n";
  return out;
}

// Adds its members to an object that the caller has opened and must close. A missing start or end
// is written as null, so the keys stay the same.
void linkMembers(JsonWriter& w, const LinkView& v, const std::vector<AgainstNominal>& against) {
  w.key("link").beginObject();
  for (auto [name, l] : {std::pair{"start", &v.start}, std::pair{"end", &v.end}}) {
    w.key(name);
    *l ? records::writeJson(w, **l) : static_cast<void>(w.null());
  }
  w.endObject();
  w.key("own_wifi");
  if (v.own) {
    w.beginObject();
    w.key("interface").string(v.own->interface);
    w.key("station");
    v.own->station ? records::writeRecord(w, *v.own->station) : static_cast<void>(w.null());
    w.key("reason").string(v.own->reason);
    w.endObject();
  } else {
    w.null();
  }
  w.key("against_nominal").beginObject();
  for (const AgainstNominal& a : against) {
    // The direction is the key, so it must not occur twice in the list.
    w.key(a.direction).beginObject();
    w.key("measured_mbps").number(a.measured_mbps);
    w.key("nominal_mbps").number(a.nominal_mbps);
    w.key("basis").string(a.basis);
    w.key("goodput_share").number(a.goodput_share);
    w.key("expected_mbps");
    optionalNumber(w, a.expectedMbps());
    w.key("source").string(a.source);
    w.key("text").string(againstNominalText(a));
    w.endObject();
  }
  w.endObject();
}

}  // namespace zandrel::load
