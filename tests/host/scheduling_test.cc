#include "host/scheduling.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace twa::host {
namespace {

// The policy is per thread on Linux: each case runs on a thread of its own,
// and threads it starts inherit what it ends with.
int policyAfter(int start, bool* used) {
  int inherited = -1;
  std::thread([&] {
    const sched_param none{};
    ASSERT_EQ(sched_setscheduler(0, start, &none), 0);
    *used = UseBatchScheduling();
    std::thread([&] { inherited = sched_getscheduler(0); }).join();
  }).join();
  return inherited;
}

TEST(Scheduling, BatchFromTheDefaultPolicyOnlyAndInherited) {
  bool used = false;
  EXPECT_EQ(policyAfter(SCHED_OTHER, &used), SCHED_BATCH);
  EXPECT_TRUE(used);
  // Chosen by whoever started the agent: kept.
  EXPECT_EQ(policyAfter(SCHED_IDLE, &used), SCHED_IDLE);
  EXPECT_FALSE(used);
}

}  // namespace
}  // namespace twa::host
