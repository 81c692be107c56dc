// Limits of the process that work ahead depends on.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace cp2::platform {
namespace {

// The soft limit goes up to the hard one, never past 65,536, and never down.
TEST(ProcessLimits, OpenFileLimitIsRaisedToWhatIsAllowed) {
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlim_t hard = before.rlim_max;
  struct Case {
    rlim_t soft;
    rlim_t expected;
  } cases[] = {
      {std::min<rlim_t>(hard, 64), std::min<rlim_t>(hard, 65536)},
      {hard, hard},  // already as high as allowed (or higher than 65,536): left alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soft);
    struct rlimit limit = {c.soft, hard};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    RaiseOpenFileLimit();
    EXPECT_EQ(OpenFileLimit(),
              hard == RLIM_INFINITY && c.soft == hard ? uint64_t{1} << 20 : c.expected);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST(ProcessLimits, ProcessorCountFollowsTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(ProcessorCount(), static_cast<unsigned>(CPU_COUNT(&all)));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(ProcessorCount(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace cp2::platform
