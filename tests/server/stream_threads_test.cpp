#include "server/stream_threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace zandrel::server {
namespace {

// The count follows the thread's mask, not the host: a thread held to one
// CPU (taskset -c 0 holds the whole process so) gets one stream thread.
TEST(StreamThreads, CountsTheCpusOfTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(streamThreadCount(), static_cast<unsigned>(CPU_COUNT(&all)));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned held = 0;
  std::thread t([&held, first] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) held = streamThreadCount();
  });
  t.join();
  EXPECT_EQ(held, 1u);
}

}  // namespace
}  // namespace zandrel::server
