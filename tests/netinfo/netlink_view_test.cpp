/*
 * Tests netlink reading from the bottom up: walking attributes, taking typed values from them,
 * finding a family id in a controller's reply, and last asking the running kernel for one. All but
 * the last work on bytes built in memory, many of them cut short or with false lengths, and expect
 * a stop or nullopt instead of a guess.
 */
#include "netinfo/netlink_view.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>

#include <cstring>
#include <vector>

#include "netinfo/netlink.h"
#include "netlink_fixture.h"

namespace zandrel::netinfo {
namespace {

using fixture::Attrs;

// An attribute header claiming `length` bytes, then `tail` bytes, in the
// host's byte order as the kernel writes it.
fixture::Buffer header(std::uint16_t length, std::uint16_t type, std::size_t tail = 0) {
  // The claimed length counts the four header bytes and is independent of what follows, so the two
  // can disagree: header(9, 2, 1) claims nine bytes and supplies five.
  nlattr h{length, type};
  fixture::Buffer out(sizeof h + tail);
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

fixture::Buffer joined(fixture::Buffer a, const fixture::Buffer& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::uint16_t> typesOf(const fixture::Buffer& bytes) {
  std::vector<std::uint16_t> types;
  for (const NetlinkAttribute& a : AttributeRange(bytes)) types.push_back(a.type);
  return types;
}

// Each row: attribute bytes as they might arrive, and the types read from
// them before the first that does not fit.
TEST(NetlinkView, AttributesStopAtTheFirstThatDoesNotFit) {
  using Types = std::vector<std::uint16_t>;
  // Takes 20 bytes: 8 for the number, 4 for the flag, 8 for "ab" with its terminator and one byte
  // of padding. Dropping one byte loses only padding and all three types remain; dropping two cuts
  // into the text, so the third goes.
  const fixture::Buffer good = Attrs().value<std::uint32_t>(1, 7).flag(2).text(3, "ab").data();
  struct Case {
    const char* what;
    fixture::Buffer bytes;
    Types types;
  } cases[] = {
      {"whole", good, {1, 2, 3}},
      {"last padding missing", fixture::Buffer(good.begin(), good.end() - 1), {1, 2, 3}},
      {"last cut short", fixture::Buffer(good.begin(), good.end() - 2), {1, 2}},
      {"length below the header", joined(header(4, 1), header(3, 2)), {1}},
      {"length past the end", joined(header(8, 1, 4), header(9, 2, 1)), {1}},
      {"a lone byte", {4}, {}},
      {"nested and byte-order bits dropped", Attrs().nested(5, Attrs().flag(1)).data(), {5}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(typesOf(c.bytes), c.types) << c.what;
}

TEST(NetlinkView, ValuesOfTheWrongSizeAreAbsent) {
  // The first value is stored in two bytes, so reading it as four or as one must give nullopt,
  // neither widened nor truncated.
  const fixture::Buffer bytes =
      Attrs().value<std::uint16_t>(1, 0x1234).text(2, "nl80211").bytes(3, {0x0a, 0xb0}).data();
  std::vector<NetlinkAttribute> attrs;
  for (const NetlinkAttribute& a : AttributeRange(bytes)) attrs.push_back(a);
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attributeValue<std::uint16_t>(attrs[0]), 0x1234);
  EXPECT_EQ(attributeValue<std::uint32_t>(attrs[0]), std::nullopt);
  EXPECT_EQ(attributeValue<std::uint8_t>(attrs[0]), std::nullopt);
  EXPECT_EQ(attributeString(attrs[1]), "nl80211");
  EXPECT_EQ(hardwareAddressText(attrs[2].payload), "0a:b0");
}

TEST(NetlinkView, FamilyIdFromTheControllersAnswer) {
  genlmsghdr genl{};
  genl.cmd = CTRL_CMD_NEWFAMILY;
  const fixture::Buffer answer =
      fixture::message(GENL_ID_CTRL, genl,
                       Attrs()
                           .text(CTRL_ATTR_FAMILY_NAME, "nl80211")
                           .value<std::uint16_t>(CTRL_ATTR_FAMILY_ID, 0x1c));
  EXPECT_EQ(parseFamilyId(answer), 0x1c);
  // The message length in the header covers the padding after the id too, so even a prefix holding
  // the complete id but lacking the last padding byte gives nothing.
  for (std::size_t n = 0; n < answer.size(); ++n)
    EXPECT_EQ(parseFamilyId(Bytes(answer.data(), n)), std::nullopt) << n;  // the id is last
  // The same attribute under a request command must not pass for an answer.
  genl.cmd = CTRL_CMD_GETFAMILY;
  EXPECT_EQ(parseFamilyId(fixture::message(GENL_ID_CTRL, genl,
                                           Attrs().value<std::uint16_t>(CTRL_ATTR_FAMILY_ID, 3))),
            std::nullopt);
}

// The generic netlink controller itself is a family every kernel has.
TEST(NetlinkView, TheKernelNamesItsControllerFamily) {
  NetlinkSocket generic(NETLINK_GENERIC);
  if (generic.error()) GTEST_SKIP() << "no generic netlink: " << generic.error().message();
  std::uint16_t id = 0;
  // The call returns an error code, so false is success, and the id arrives through the last
  // argument.
  ASSERT_FALSE(genericFamilyId(generic, "nlctrl", id));
  EXPECT_EQ(id, GENL_ID_CTRL);
  EXPECT_EQ(genericFamilyId(generic, "no-such-family", id), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace zandrel::netinfo
