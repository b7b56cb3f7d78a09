/*
 * Derives a link's nominal rates and goodput share. Both Wi-Fi views go through rateOf() and
 * wifi() and differ only in which of tx and rx they pass as the download; fillNominal() copies the
 * host's view into the record.
 */
#include "common/link_nominal.h"

namespace zandrel::records {

namespace {

std::optional<double> rateOf(const std::optional<RateRecord>& r) {
  // Zero or less counts as unknown, so a nominal rate of 0 is never given out.
  if (!r || !r->bitrate_mbps || *r->bitrate_mbps <= 0) return std::nullopt;
  return r->bitrate_mbps;
}

Nominal wifi(std::optional<double> download, std::optional<double> upload) {
  // One known direction is enough; the other stays empty.
  if (!download && !upload) return {};
  return {"wifi_phy", download, upload, kWifiGoodputShare};
}

}  // namespace

Nominal hostNominal(const LinkRecord& link) {
  if (link.port_kind == "wifi") {
    if (!link.wifi) return {};
    return wifi(rateOf(link.wifi->tx), rateOf(link.wifi->rx));
  }
  if (!link.speed_mbps || *link.speed_mbps <= 0) return {};
  const double speed = static_cast<double>(*link.speed_mbps);
  return {"port", speed, speed, kEthernetGoodputShare};
}

Nominal ownNominal(const StationRecord& access_point) {
  return wifi(rateOf(access_point.rx), rateOf(access_point.tx));
}

void fillNominal(LinkRecord& link) {
  // Every nominal field is overwritten, so an unknown link clears earlier values.
  Nominal n = hostNominal(link);
  link.nominal_basis = std::move(n.basis);
  link.nominal_download_mbps = n.download_mbps;
  link.nominal_upload_mbps = n.upload_mbps;
  link.goodput_share = n.goodput_share;
}

}  // namespace zandrel::records
