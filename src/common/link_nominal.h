// A link's nominal rate each way, and the share of it that TCP carries as
// goodput: from a port's negotiated speed, or from a Wi-Fi station's last
// PHY rates. The host writes them into its link answer; the client puts
// its measured figures against them.
#pragma once

#include <optional>
#include <string>

#include "common/api_records.h"

namespace zandrel::records {

// Ethernet at a 1500-byte MTU: a full TCP segment carries 1448 bytes of
// payload (1500 less 20 of IPv4, 20 of TCP and 12 of the timestamp option)
// in 1538 bytes of line time (the frame's 14-byte header, 4-byte FCS, 8
// bytes of preamble and the 12-byte inter-frame gap): 94.1 % of the speed.
inline constexpr double kEthernetGoodputShare = 1448.0 / 1538.0;

// Wi-Fi: one client's TCP goodput over 802.11n/ac/ax with frame
// aggregation is commonly 60-70 % of the PHY rate, the rest going to
// preambles, inter-frame spaces, contention and block acknowledgements
// (the rule of thumb of Wi-Fi planning guides, and what MAC-efficiency
// arithmetic for aggregated frames gives); taken as 65 %. Older links
// without aggregation carry less, so this is an upper expectation.
inline constexpr double kWifiGoodputShare = 0.65;

struct Nominal {
  std::string basis;  // "port", "wifi_phy", or empty when nothing is known
  std::optional<double> download_mbps;
  std::optional<double> upload_mbps;
  double goodput_share = 0;  // 0 when nothing is known
};

// As the host sees its client: a Wi-Fi port's station rates (tx to the
// client is the download, rx from it the upload), else the port's speed
// both ways.
Nominal hostNominal(const LinkRecord& link);

// As a Wi-Fi client sees its access point: its station entry's tx is the
// upload, rx the download.
Nominal ownNominal(const StationRecord& access_point);

// The nominal members of the link answer, from the rest of it.
void fillNominal(LinkRecord& link);

}  // namespace zandrel::records
