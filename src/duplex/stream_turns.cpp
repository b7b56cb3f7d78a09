/*
 * Works out how many bytes a direction may move before it gives up the strand, from the two byte
 * totals the caller passes in and one process-wide setting. The setting is parsed from the
 * environment on first use and shared by every stream. The turn functions keep no state of their
 * own.
 */
#include "duplex/stream_turns.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <string_view>

namespace zandrel::duplex {

namespace asio = boost::asio;

namespace {

struct Setting {
  bool even = false;
  std::string error;
};

const Setting& setting() {
  // A function-local static is initialised once, even when several threads arrive together. An
  // unknown value fills the error but leaves even false, so the turns stay balanced.
  static const Setting kSetting = [] {
    Setting s;
    const char* text = std::getenv(kTurnsVariable);
    const std::string_view v = text != nullptr ? text : "";
    if (v == "even") {
      s.even = true;
    } else if (!v.empty() && v != "balanced") {
      s.error = std::string(kTurnsVariable) + ": \"" + std::string(v) + "\" is neither even nor balanced";
    }
    return s;
  }();
  return kSetting;
}

}  // namespace

std::size_t writeTurnBytes(std::uint64_t written, std::uint64_t read) {
  if (setting().even || written >= read) return kTurnBytes;
  // Trailing by 100000 bytes gives 262144 + 100000 = 362144; from 786432 on the turn stays at
  // 1048576. The unsigned difference cannot wrap, as written < read here.
  return kTurnBytes + static_cast<std::size_t>(std::min<std::uint64_t>(read - written, 3 * kTurnBytes));
}

std::size_t readTurnBytes(std::uint64_t read, std::uint64_t written) {
  if (setting().even || read == written) return kTurnBytes;
  if (read < written)
    return kTurnBytes + static_cast<std::size_t>(std::min<std::uint64_t>(written - read, 3 * kTurnBytes));
  // At most 196608 bytes come off, so the shortest turn is 65536 and never 0.
  return kTurnBytes - static_cast<std::size_t>(std::min<std::uint64_t>(read - written, kTurnBytes * 3 / 4));
}

std::string checkTurnsVariable() { return setting().error; }

asio::awaitable<void> yieldTurn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace zandrel::duplex
