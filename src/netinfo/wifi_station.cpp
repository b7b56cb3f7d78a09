/*
 * Asks the kernel's nl80211 family about a wireless device's stations and turns the replies into
 * WifiStation records. Both readers open a socket of their own, look up the family id, which the
 * later requests carry as their message type, fetch the station, and last add the frequency over
 * the same socket. They differ in the request: readStation asks for one address, readFirstStation
 * dumps the device's stations and takes the first. The parsers work on the reply's bytes alone and
 * skip records of other commands; a figure whose attribute is missing or of the wrong size stays
 * empty.
 */
#include "netinfo/wifi_station.h"

#include <linux/genetlink.h>
#include <linux/nl80211.h>

#include <array>
#include <cstdio>

#include "netinfo/netlink.h"

namespace zandrel::netinfo {

namespace {

std::optional<int> byteValue(const NetlinkAttribute& a) {
  if (auto v = attributeValue<std::uint8_t>(a)) return *v;
  return std::nullopt;
}

std::optional<int> signedByte(const NetlinkAttribute& a) {
  // Signal strengths are signed: the byte 0xC4 reads as -60.
  if (auto v = attributeValue<std::int8_t>(a)) return *v;
  return std::nullopt;
}

// The parsed bytes of a hardware-address text, or empty when it is none.
std::optional<std::array<std::uint8_t, 6>> macBytes(const std::string& text) {
  std::array<unsigned, 6> v{};
  char tail = 0;
  // The trailing %c catches extra text: six pairs alone give 6, while anything after them gives 7
  // and is refused, as are fewer pairs.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5], &tail) != 6)
    return std::nullopt;
  std::array<std::uint8_t, 6> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v[i]);
  return out;
}

// The generic netlink payload's command, and its attributes.
std::optional<std::uint8_t> commandOf(const NetlinkMessage& m) {
  // Control messages are not read as genlmsghdr. The empty result differs from any command, so the
  // callers' != tests skip such messages.
  if (m.type < NLMSG_MIN_TYPE) return std::nullopt;
  auto genl = headerOf<genlmsghdr>(m.payload);
  if (!genl) return std::nullopt;
  return genl->cmd;
}

}  // namespace

// Collects the attributes first and decides afterwards, so their order does not affect the bitrate
// or standard; of several width flags the last one counts.
std::optional<WifiRate> parseRateInfo(Bytes nested) {
  WifiRate rate;
  std::optional<std::uint32_t> bitrate16, bitrate32;
  std::optional<int> ht_mcs, vht_mcs, vht_nss, he_mcs, he_nss, eht_mcs, eht_nss;
  bool any = false;
  for (const NetlinkAttribute& a : AttributeRange(nested)) {
    // Set by unknown attributes too, so a payload holding only those gives a legacy rate at 20 MHz
    // without a bitrate, not an empty result.
    any = true;
    switch (a.type) {
      case NL80211_RATE_INFO_BITRATE:
        if (auto v = attributeValue<std::uint16_t>(a)) bitrate16 = *v;
        break;
      case NL80211_RATE_INFO_BITRATE32:
        bitrate32 = attributeValue<std::uint32_t>(a);
        break;
      case NL80211_RATE_INFO_MCS:
        ht_mcs = byteValue(a);
        break;
      case NL80211_RATE_INFO_VHT_MCS:
        vht_mcs = byteValue(a);
        break;
      case NL80211_RATE_INFO_VHT_NSS:
        vht_nss = byteValue(a);
        break;
      case NL80211_RATE_INFO_HE_MCS:
        he_mcs = byteValue(a);
        break;
      case NL80211_RATE_INFO_HE_NSS:
        he_nss = byteValue(a);
        break;
      case NL80211_RATE_INFO_EHT_MCS:
        eht_mcs = byteValue(a);
        break;
      case NL80211_RATE_INFO_EHT_NSS:
        eht_nss = byteValue(a);
        break;
      case NL80211_RATE_INFO_5_MHZ_WIDTH:
        rate.width_mhz = 5;
        break;
      case NL80211_RATE_INFO_10_MHZ_WIDTH:
        rate.width_mhz = 10;
        break;
      case NL80211_RATE_INFO_40_MHZ_WIDTH:
        rate.width_mhz = 40;
        break;
      case NL80211_RATE_INFO_80_MHZ_WIDTH:
        rate.width_mhz = 80;
        break;
      // 80+80 counts as its total width, though the two halves are separate.
      case NL80211_RATE_INFO_80P80_MHZ_WIDTH:
      case NL80211_RATE_INFO_160_MHZ_WIDTH:
        rate.width_mhz = 160;
        break;
      case NL80211_RATE_INFO_320_MHZ_WIDTH:
        rate.width_mhz = 320;
        break;
      default:
        break;
    }
  }
  if (!any) return std::nullopt;
  // The 16-bit figure ends at 65535 units, about 6.5 Gbit/s, so the 32-bit one is preferred.
  const std::optional<std::uint32_t> units = bitrate32 ? bitrate32 : bitrate16;
  // Widened before multiplying, as 32 bits would overflow above 42949672 units. 8667 units give
  // 866700 kbit/s.
  if (units) rate.bitrate_kbps = std::uint64_t{*units} * 100;
  // Newest standard first, which decides when several MCS attributes are present. nss stays empty
  // if its own attribute was absent.
  if (eht_mcs) {
    rate.standard = "EHT", rate.mcs = eht_mcs, rate.nss = eht_nss;
  } else if (he_mcs) {
    rate.standard = "HE", rate.mcs = he_mcs, rate.nss = he_nss;
  } else if (vht_mcs) {
    rate.standard = "VHT", rate.mcs = vht_mcs, rate.nss = vht_nss;
  } else if (ht_mcs) {
    // HT numbers its rates across streams: MCS 0-7 one stream, 8-15 two, up
    // to 31; 32 and above mix modulations and say nothing plain.
    rate.standard = "HT", rate.mcs = ht_mcs;
    // MCS 15 gives 15 / 8 + 1 = 2 streams.
    if (*ht_mcs < 32) rate.nss = *ht_mcs / 8 + 1;
  } else {
    rate.standard = "legacy";
  }
  return rate;
}

std::optional<WifiStation> parseStation(Bytes reply, const std::string& mac) {
  for (const NetlinkMessage& m : MessageRange(reply)) {
    if (commandOf(m) != NL80211_CMD_NEW_STATION) continue;
    WifiStation station;
    // Held back until the address is known, since the two attributes may come in either order.
    // Left empty, it makes the loop below run zero times.
    Bytes info;
    for (const NetlinkAttribute& a : attributesAfter(m.payload, GENL_HDRLEN)) {
      if (a.type == NL80211_ATTR_MAC && a.payload.size() == 6)
        station.mac = hardwareAddressText(a.payload);
      if (a.type == NL80211_ATTR_STA_INFO) info = a.payload;
    }
    // Compared as text, so mac must be spelled as hardwareAddressText writes it, in lower case
    // with two digits a byte. A record without an address matches only an empty mac.
    if (!mac.empty() && station.mac != mac) continue;
    for (const NetlinkAttribute& a : AttributeRange(info)) {
      switch (a.type) {
        case NL80211_STA_INFO_SIGNAL:
          station.signal_dbm = signedByte(a);
          break;
        case NL80211_STA_INFO_SIGNAL_AVG:
          station.signal_avg_dbm = signedByte(a);
          break;
        case NL80211_STA_INFO_TX_BITRATE:
          station.tx = parseRateInfo(a.payload);
          break;
        case NL80211_STA_INFO_RX_BITRATE:
          station.rx = parseRateInfo(a.payload);
          break;
        case NL80211_STA_INFO_EXPECTED_THROUGHPUT:
          station.expected_throughput_kbps = attributeValue<std::uint32_t>(a);
          break;
        case NL80211_STA_INFO_TX_RETRIES:
          station.tx_retries = attributeValue<std::uint32_t>(a);
          break;
        case NL80211_STA_INFO_TX_FAILED:
          station.tx_failed = attributeValue<std::uint32_t>(a);
          break;
        case NL80211_STA_INFO_CONNECTED_TIME:
          station.connected_seconds = attributeValue<std::uint32_t>(a);
          break;
        default:
          break;
      }
    }
    return station;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parseInterfaceFrequency(Bytes reply, int ifindex) {
  for (const NetlinkMessage& m : MessageRange(reply)) {
    if (commandOf(m) != NL80211_CMD_NEW_INTERFACE) continue;
    std::optional<std::uint32_t> index, frequency;
    for (const NetlinkAttribute& a : attributesAfter(m.payload, GENL_HDRLEN)) {
      if (a.type == NL80211_ATTR_IFINDEX) index = attributeValue<std::uint32_t>(a);
      if (a.type == NL80211_ATTR_WIPHY_FREQ) frequency = attributeValue<std::uint32_t>(a);
    }
    // The first matching record decides, even when it holds no frequency; a record without an
    // index never matches.
    if (index && static_cast<int>(*index) == ifindex) return frequency;
  }
  return std::nullopt;
}

std::string bandOfFrequency(std::uint32_t mhz) {
  if (mhz >= 2400 && mhz < 2500) return "2.4 GHz";
  if (mhz >= 4900 && mhz < 5925) return "5 GHz";
  // Takes over exactly where the range above stops: 5924 is still 5 GHz, 5925 is 6 GHz.
  if (mhz >= 5925 && mhz <= 7125) return "6 GHz";
  if (mhz >= 57000 && mhz <= 71000) return "60 GHz";
  return "";
}

namespace {

// The nl80211 socket and family id, or the error readStation documents.
std::error_code openNl80211(NetlinkSocket& generic, std::uint16_t& family) {
  if (std::error_code ec = generic.error()) return ec;
  // ENOENT here means the family is missing. It is renamed because the readers return ENOENT for a
  // missing station.
  if (std::error_code ec = genericFamilyId(generic, "nl80211", family))
    return ec == std::errc::no_such_file_or_directory
               ? std::make_error_code(std::errc::protocol_not_supported)
               : ec;
  return {};
}

// The device's frequency and band into out; left empty when the request fails.
void readFrequency(NetlinkSocket& generic, std::uint16_t family, int ifindex, WifiStation& out) {
  genlmsghdr genl{};
  genl.cmd = NL80211_CMD_GET_INTERFACE;
  NetlinkRequest interface(family, 0);
  interface.header(genl).attributeU32(NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex));
  std::vector<std::uint8_t> reply;
  // An error code tests false on success. A failure is dropped, leaving the station facts already
  // in out.
  if (!generic.ask(interface, reply)) {
    out.frequency_mhz = parseInterfaceFrequency(reply, ifindex);
    if (out.frequency_mhz) out.band = bandOfFrequency(*out.frequency_mhz);
  }
}

}  // namespace

std::error_code readStation(int ifindex, const std::string& mac, WifiStation& out) {
  const auto address = macBytes(mac);
  if (!address) return std::make_error_code(std::errc::invalid_argument);
  NetlinkSocket generic(NETLINK_GENERIC);
  std::uint16_t family = 0;
  if (std::error_code ec = openNl80211(generic, family)) return ec;

  genlmsghdr genl{};
  genl.cmd = NL80211_CMD_GET_STATION;
  NetlinkRequest station(family, 0);
  station.header(genl)
      .attributeU32(NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex))
      .attribute(NL80211_ATTR_MAC, address->data(), address->size());
  std::vector<std::uint8_t> reply;
  if (std::error_code ec = generic.ask(station, reply)) return ec;
  auto found = parseStation(reply, mac);
  // An acknowledgement without a matching record is reported like the kernel's own refusal.
  if (!found) return std::make_error_code(std::errc::no_such_file_or_directory);
  out = std::move(*found);
  // Must follow the assignment above, which replaces the whole record and would wipe the frequency
  // and band.
  readFrequency(generic, family, ifindex, out);
  return {};
}

std::error_code readFirstStation(int ifindex, WifiStation& out) {
  NetlinkSocket generic(NETLINK_GENERIC);
  std::uint16_t family = 0;
  if (std::error_code ec = openNl80211(generic, family)) return ec;

  genlmsghdr genl{};
  genl.cmd = NL80211_CMD_GET_STATION;
  NetlinkRequest stations(family, 0);
  stations.header(genl).attributeU32(NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex));
  std::vector<std::uint8_t> reply;
  if (std::error_code ec = generic.dump(stations, reply)) return ec;
  // The empty address accepts the first station record, whichever it is; later ones are not looked
  // at.
  auto found = parseStation(reply, "");
  if (!found) return std::make_error_code(std::errc::no_such_file_or_directory);
  out = std::move(*found);
  readFrequency(generic, family, ifindex, out);
  return {};
}

}  // namespace zandrel::netinfo
