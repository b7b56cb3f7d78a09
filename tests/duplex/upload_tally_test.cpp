// What the host has read of a stream's upload, told back in steps: each new
// total once, a count due after every step read, the reporter's waits ended
// by a due step or a wake and by nothing else before their period.
#include "duplex/upload_tally.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>

namespace zandrel::duplex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t kStep = UploadTally::kCountStep;

class UploadTallyTest : public ::testing::Test {
 protected:
  // Starts wait() or rest(); `done` is set when it returns.
  void start(asio::awaitable<void> a) {
    done_ = false;
    asio::co_spawn(ioc_, std::move(a), [this](std::exception_ptr) { done_ = true; });
  }
  // Runs what is ready now; no timer's period passes in it.
  bool ranToEnd() {
    ioc_.restart();  // a context that ran out of work stays stopped
    ioc_.poll();
    return done_;
  }

  asio::io_context ioc_;
  UploadTally tally_{ioc_.get_executor()};
  bool done_ = false;
};

TEST_F(UploadTallyTest, TakeGivesEachNewTotalOnce) {
  EXPECT_FALSE(tally_.fresh());
  EXPECT_EQ(tally_.take(), std::nullopt);
  tally_.add(5);
  tally_.add(7);
  EXPECT_TRUE(tally_.fresh());
  EXPECT_EQ(tally_.take(), std::optional<std::uint64_t>(12));
  EXPECT_FALSE(tally_.fresh());
  EXPECT_EQ(tally_.take(), std::nullopt);
  tally_.add(3 * kStep);
  EXPECT_EQ(tally_.take(), std::optional<std::uint64_t>(12 + 3 * kStep)) << "a total, not a step";
}

// The step runs from the last count told, not from the last step: a wait
// ends when a step's bytes have come since, to the byte, and not before.
TEST_F(UploadTallyTest, WaitEndsOnceAStepHasBeenReadSinceTheLastCount) {
  tally_.add(kStep / 2);
  ASSERT_TRUE(tally_.take());
  start(tally_.wait());
  EXPECT_FALSE(ranToEnd());
  tally_.add(kStep - 1);
  EXPECT_FALSE(ranToEnd()) << "ended a byte short of the step";
  tally_.add(1);
  EXPECT_TRUE(ranToEnd());

  // Already due: at once. Further bytes while it is due wake nothing.
  tally_.add(kStep);
  start(tally_.wait());
  EXPECT_TRUE(ranToEnd());
  EXPECT_EQ(tally_.take(), std::optional<std::uint64_t>(kStep / 2 + 2 * kStep));
}

// rest() waits its period even with a count due; wake() ends either wait.
// Without a step, a wait ends on its period.
TEST_F(UploadTallyTest, RestIgnoresADueCountAndWakeEndsAnyWait) {
  tally_.add(kStep);
  start(tally_.rest());
  EXPECT_FALSE(ranToEnd()) << "a rest ended by the count it rests from";
  tally_.add(kStep);
  EXPECT_FALSE(ranToEnd());
  tally_.wake();
  EXPECT_TRUE(ranToEnd());

  ASSERT_TRUE(tally_.take());
  start(tally_.wait());
  EXPECT_FALSE(ranToEnd());
  tally_.wake();
  EXPECT_TRUE(ranToEnd());

  tally_.add(1);
  start(tally_.wait());
  ioc_.restart();
  ioc_.run_for(5s);  // the period, well within
  EXPECT_TRUE(done_);
}

}  // namespace
}  // namespace zandrel::duplex
