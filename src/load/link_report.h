// The link under a run, in the run's report: the host's view of this
// client's link (its link endpoint, asked at the start and at the end),
// this client's own Wi-Fi when its connection runs over one, and the
// measured averages put against the link's nominal rate.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/api_records.h"
#include "common/json_writer.h"
#include "common/link_nominal.h"

namespace zandrel::load {

// This client's own side: the interface its connection to the host runs
// over and, when that is wireless, its access point's station entry.
struct OwnLink {
  std::string interface;
  std::optional<records::StationRecord> station;
  std::string reason;  // why there is no station
};

// The link as the run saw it. Each part is empty when it was not learned:
// the host did not answer (a host without the endpoint), or the run never
// got that far.
struct LinkView {
  std::optional<records::LinkRecord> start;  // the host's view before the streams
  std::optional<records::LinkRecord> end;    // and after them
  std::optional<OwnLink> own;                // looked up after the streams
};

// One direction's average against the nominal rate.
struct AgainstNominal {
  std::string direction;  // "download" or "upload"
  double measured_mbps = 0;
  double nominal_mbps = 0;
  std::string basis;         // "port" or "wifi_phy"
  double goodput_share = 0;  // of the nominal rate that TCP carries (common/link_nominal.h)
  std::string source;        // "host" (its view of this client) or "client" (its own Wi-Fi)

  double expectedMbps() const { return nominal_mbps * goodput_share; }
};

// The nominal rate the run is measured against: the host's view at the
// end, else at the start, else this client's own Wi-Fi.
std::pair<records::Nominal, std::string> runNominal(const LinkView& v);

// Each tested direction with a known nominal rate.
std::vector<AgainstNominal> againstNominal(const LinkView& v, bool download, double download_mbps,
                                           bool upload, double upload_mbps);

// "94 of 100 Mbit/s port", "120 Mbit/s at a 175 Mbit/s PHY rate (...)".
std::string againstNominalText(const AgainstNominal& a);

// The summary's lines on the link, each ending in a line feed.
std::string linkText(const LinkView& v, const std::vector<AgainstNominal>& against);

// The members "link", "own_wifi" and "against_nominal" of the summary.
void linkMembers(JsonWriter& w, const LinkView& v, const std::vector<AgainstNominal>& against);

}  // namespace zandrel::load
