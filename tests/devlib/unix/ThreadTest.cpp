// Threads, sleeping and the millisecond clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "devlib/common/aThread.h"

namespace {

// Counts runs with an atomic so the main thread can read the count after the join without a data
// race.
void* Record(void* argument) {
  static_cast<std::atomic<int>*>(argument)->fetch_add(1);
  return nullptr;
}

TEST(Thread, RunsItsStartAndDestroyJoins) {
  std::atomic<int> ran{0};
  aThread* thread = aThread_Create(Record, &ran);
  ASSERT_NE(thread, nullptr);
  // Destroy both joins the thread and nulls the handle. That is why ran must already be 1 on the
  // next check.
  EXPECT_EQ(aThread_Destroy(&thread), 0);
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(ran.load(), 1) << "the join waited for the thread";

  // A null start routine is refused at Create.
  EXPECT_EQ(aThread_Create(nullptr, &ran), nullptr);
  // thread is null by this point, and Destroy reports errors as errno values.
  EXPECT_EQ(aThread_Destroy(&thread), EINVAL) << "a system error number, not an aErr";
  EXPECT_EQ(aThread_Destroy(nullptr), EINVAL);
}

struct SelfDestroy {
  std::atomic<aThread*> handle{nullptr};
  std::atomic<int> result{-1};
};

// The thread yields until main publishes its handle, then destroys itself. A thread cannot join
// itself, so pthread_join returns EDEADLK.
void* DestroyOwnHandle(void* argument) {
  SelfDestroy* self = static_cast<SelfDestroy*>(argument);
  aThread* handle;
  while ((handle = self->handle.load()) == nullptr) aThread_Yield();
  self->result = aThread_Destroy(&handle);
  return nullptr;
}

TEST(Thread, DestroyFromTheThreadItselfReportsTheJoinError) {
  SelfDestroy self;
  aThread* thread = aThread_Create(DestroyOwnHandle, &self);
  ASSERT_NE(thread, nullptr);
  self.handle = thread;
  while (self.result.load() < 0) aThread_Yield();
  EXPECT_EQ(self.result.load(), EDEADLK);
}

// Each slice is capped at 999999 µs. For example, 2500000 gives 999999 and 999999, then the 500002
// left over, and 1000000 gives 999999 then 1. Zero needs no slice at all, and the limit of 10
// slices stops a runaway split from looping forever.
TEST(Time, SleepIsSlicedBelowOneSecond) {
  struct Case {
    uint64_t microseconds;
    std::vector<uint32_t> slices;
  } cases[] = {
      {2500000, {999999, 999999, 500002}}, {0, {}}, {999999, {999999}}, {1000000, {999999, 1}}, {1, {1}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> slices;
    for (uint64_t left = c.microseconds; left > 0; left -= slices.back()) {
      slices.push_back(aTime_SleepSlice(left));
      ASSERT_GT(slices.back(), 0u);
      ASSERT_LE(slices.size(), 10u);
    }
    EXPECT_EQ(slices, c.slices) << c.microseconds;
  }
  // Even the largest request gets only one capped slice.
  EXPECT_EQ(aTime_SleepSlice(UINT64_MAX), 999999u);
}

TEST(Time, SleepLastsAtLeastTheTimeAsked) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aTime_MSSleep(30), aErrNone);
  // steady_clock is used so that a change to the wall clock cannot shorten the measured sleep.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(aTime_MSSleep(0), aErrNone);
}

// Ticks follow the system clock in milliseconds since the epoch, within one second. After a 20 ms
// sleep, they must have advanced by at least 20.
TEST(Time, TicksAreEpochMilliseconds) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  uint64_t ticks = aTime_GetMSTicks();
  EXPECT_NEAR(static_cast<double>(ticks), static_cast<double>(now), 1000.0);
  aTime_MSSleep(20);
  EXPECT_GE(aTime_GetMSTicks() - ticks, 20u);
}

}  // namespace
