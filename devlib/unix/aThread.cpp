#include "devlib/common/aThread.h"

#include <pthread.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

constexpr uint32_t kThreadMagic = 0xFADE;

// Longest single sleep: below one second, the bound classic usleep implementations accept.
constexpr uint64_t kMaxSliceUs = 999999;

}  // namespace

struct aThread {
  uint32_t magic;  // kThreadMagic until joined
  pthread_t thread;
};

namespace {

// Sleeps the whole interval, resuming after a signal with what was left.
void SleepMicroseconds(uint32_t us) {
  timespec want{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

}  // namespace

extern "C" {

aThread* aThread_Create(aThreadProc start, void* argument) {
  if (start == nullptr) return nullptr;
  aThread* thread = static_cast<aThread*>(calloc(1, sizeof(aThread)));
  if (thread == nullptr) return nullptr;
  if (pthread_create(&thread->thread, nullptr, start, argument) != 0) {
    free(thread);
    return nullptr;
  }
  thread->magic = kThreadMagic;
  return thread;
}

int aThread_Destroy(aThread** handle) {
  if (handle == nullptr || *handle == nullptr || (*handle)->magic != kThreadMagic) return EINVAL;
  aThread* thread = *handle;
  // A thread destroying its own handle cannot join itself: it is detached instead, so it still
  // frees its resources when it ends, and the result is the join's EDEADLK.
  int result;
  if (pthread_equal(thread->thread, pthread_self())) {
    pthread_detach(thread->thread);
    result = EDEADLK;
  } else {
    result = pthread_join(thread->thread, nullptr);
  }
  thread->magic = 0;
  free(thread);
  *handle = nullptr;
  return result;
}

void aThread_Yield(void) {
  SleepMicroseconds(5);
}

uint64_t aTime_GetMSTicks(void) {
  timeval now{};
  if (gettimeofday(&now, nullptr) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
}

uint32_t aTime_SleepSlice(uint64_t remaining) {
  return static_cast<uint32_t>(remaining < kMaxSliceUs ? remaining : kMaxSliceUs);
}

aErr aTime_MSSleep(uint64_t ms) {
  // Saturates rather than wrapping for absurd lengths (beyond half a million years).
  uint64_t remaining = ms > UINT64_MAX / 1000 ? UINT64_MAX : ms * 1000;
  while (remaining > 0) {
    uint32_t slice = aTime_SleepSlice(remaining);
    SleepMicroseconds(slice);
    remaining -= slice;
  }
  return aErrNone;
}

}  // extern "C"
