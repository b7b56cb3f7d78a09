#include "ws/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::ws {
namespace {

// A host's text frame: FIN and opcode 1, no mask bit, and the shortest
// length field a client must accept, on either side of each boundary.
TEST(TextFrame, TakesTheShortestLengthFieldAtEachBoundary) {
  struct Case {
    std::size_t size;
    std::vector<std::uint8_t> header;
  };
  const Case cases[] = {
      {0, {0x81, 0x00}},
      {125, {0x81, 0x7D}},
      {126, {0x81, 0x7E, 0x00, 0x7E}},
      {65535, {0x81, 0x7E, 0xFF, 0xFF}},
      {65536, {0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, 'j');
    if (!payload.empty()) payload.back() = '}';
    const std::string frame = textFrame(payload);
    ASSERT_EQ(frame.size(), c.header.size() + c.size);
    const std::vector<std::uint8_t> header(frame.begin(), frame.begin() + static_cast<long>(c.header.size()));
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(frame.substr(c.header.size()), payload);
  }
}

}  // namespace
}  // namespace zandrel::ws
