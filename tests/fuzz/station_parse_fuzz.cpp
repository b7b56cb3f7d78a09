// The netlink reply parsers over arbitrary bytes: the station parser above
// all (nested rate attributes inside nested station facts), and the
// neighbour, device, family and frequency parsers on the same input.
// Properties: nothing reads past the input (the sanitizers watch); a rate
// names one of the standards, a width the kernel can report, and streams
// only where the standard has them; a bitrate is a whole number of
// 100 kbit/s; hardware-address texts hold three characters a byte.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "netinfo/link_table.h"
#include "netinfo/neighbours.h"
#include "netinfo/netlink.h"
#include "netinfo/wifi_station.h"

namespace {

namespace netinfo = zandrel::netinfo;

void checkRate(const std::optional<netinfo::WifiRate>& rate) {
  if (!rate) return;
  const std::string& s = rate->standard;
  FUZZ_CHECK(s == "legacy" || s == "HT" || s == "VHT" || s == "HE" || s == "EHT");
  const int w = rate->width_mhz;
  FUZZ_CHECK(w == 5 || w == 10 || w == 20 || w == 40 || w == 80 || w == 160 || w == 320);
  if (s == "legacy") FUZZ_CHECK(!rate->mcs && !rate->nss);
  if (rate->mcs) FUZZ_CHECK(*rate->mcs >= 0 && *rate->mcs <= 255);
  if (rate->bitrate_kbps) FUZZ_CHECK(*rate->bitrate_kbps % 100 == 0);
}

void checkMac(const std::string& mac) { FUZZ_CHECK(mac.empty() || mac.size() % 3 == 2); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const netinfo::Bytes reply(data, size);
  for (const std::string mac : {"", "02:00:5e:10:00:05"}) {
    if (auto station = netinfo::parseStation(reply, mac)) {
      FUZZ_CHECK(station->mac.size() == 17 || station->mac.empty());
      if (!mac.empty()) FUZZ_CHECK(station->mac == mac);
      checkRate(station->tx);
      checkRate(station->rx);
    }
  }
  checkRate(netinfo::parseRateInfo(reply));
  for (const netinfo::NeighbourEntry& e : netinfo::parseNeighbours(reply)) checkMac(e.mac);
  for (const netinfo::LinkEntry& l : netinfo::parseLinks(reply)) FUZZ_CHECK(!l.name.empty());
  (void)netinfo::parseFamilyId(reply);
  if (auto mhz = netinfo::parseInterfaceFrequency(reply, 5)) (void)netinfo::bandOfFrequency(*mhz);
  return 0;
}
