// Named mutexes. The mutex is a default POSIX mutex, so locking it twice from its owner or
// unlocking it from another thread is undefined; the tests stay with what is defined.
#include <gtest/gtest.h>

#include <string>

#include "devlib/common/aMutex.h"
#include "devlib/common/aThread.h"

namespace {

// The longest name accepted is exactly aMUTEX_MAX_NAME characters, and reading it back through
// aMutex_Identifier shows it is kept whole. Destroy takes the handle's address so that it can null
// the caller's pointer.
TEST(Mutex, NamesUpTo255Characters) {
  const std::string longest(aMUTEX_MAX_NAME, 'n');
  aMutex* named = aMutex_Create(longest.c_str());
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(aMutex_Identifier(named), longest);
  EXPECT_EQ(aMutex_Destroy(&named), aErrNone);
  EXPECT_EQ(named, nullptr);

  // A name one character past the limit makes Create return null instead of cutting the name
  // short.
  EXPECT_EQ(aMutex_Create(std::string(aMUTEX_MAX_NAME + 1, 'n').c_str()), nullptr);

  // A null name and an empty name both give a working mutex whose identifier reads back as an
  // empty string.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    aMutex* unnamed = aMutex_Create(none);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(aMutex_Identifier(unnamed), "");
    EXPECT_EQ(aMutex_Destroy(&unnamed), aErrNone);
  }
}

// This struct is shared by the four adder threads. Only value is written, and only while mutex is
// held.
struct Counter {
  aMutex* mutex;
  long value;  // guarded by mutex
};

// Each thread does 20000 locked increments. If a lock fails, the thread stops early, so the
// failure shows up as a short total at the end.
void* AddMany(void* argument) {
  Counter* counter = static_cast<Counter*>(argument);
  for (int i = 0; i < 20000; ++i) {
    if (aMutex_Lock(counter->mutex) != aErrNone) return argument;
    ++counter->value;
    aMutex_Unlock(counter->mutex);
  }
  return nullptr;
}

// Four threads each add 20000, so the total must be 80000. Any increment lost to a missing
// exclusion leaves the total lower.
TEST(Mutex, ExcludesOtherThreads) {
  Counter counter{aMutex_Create("counter"), 0};
  ASSERT_NE(counter.mutex, nullptr);
  aThread* threads[4];
  for (aThread*& thread : threads) {
    thread = aThread_Create(AddMany, &counter);
    ASSERT_NE(thread, nullptr);
  }
  // Destroy joins each thread, so the count is read only after every adder has finished.
  for (aThread*& thread : threads) EXPECT_EQ(aThread_Destroy(&thread), 0);
  EXPECT_EQ(counter.value, 4 * 20000);
  EXPECT_EQ(aMutex_Destroy(&counter.mutex), aErrNone);
}

// This struct carries one TryLock result out of a helper thread. The join in aThread_Destroy puts
// that write before the caller's read.
struct TryLockRun {
  aMutex* mutex;
  aErr result;  // written by the thread, read after the join
};

// The helper unlocks only when its TryLock succeeded, so it never ends while still holding the
// mutex.
void* TryLockAndRelease(void* argument) {
  TryLockRun* run = static_cast<TryLockRun*>(argument);
  run->result = aMutex_TryLock(run->mutex);
  if (run->result == aErrNone) aMutex_Unlock(run->mutex);
  return nullptr;
}

// run lives on this stack frame. The frame outlives the helper because Destroy joins it before the
// return. aErrResource means no thread was started, which keeps that case apart from a busy
// result.
aErr TryLockOnAnotherThread(aMutex* mutex) {
  TryLockRun run{mutex, aErrUnknown};
  aThread* thread = aThread_Create(TryLockAndRelease, &run);
  if (thread == nullptr) return aErrResource;
  EXPECT_EQ(aThread_Destroy(&thread), 0);
  return run.result;
}

// The steps run in this order: while main holds the mutex, another thread sees busy; after the
// unlock, another thread takes and frees it. Main's own TryLock then succeeds, and main must
// unlock before the destroy.
TEST(Mutex, TryLockIsBusyWhileAnotherThreadHoldsIt) {
  aMutex* mutex = aMutex_Create("try");
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
  EXPECT_EQ(TryLockOnAnotherThread(mutex), aErrBusy);
  ASSERT_EQ(aMutex_Unlock(mutex), aErrNone);
  EXPECT_EQ(TryLockOnAnotherThread(mutex), aErrNone);
  EXPECT_EQ(aMutex_TryLock(mutex), aErrNone);
  EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
  EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
}

// ThreadSanitizer reports the destroy of a locked mutex itself, so this runs without it.
#if !defined(__SANITIZE_THREAD__)
TEST(Mutex, DestroyWhileLockedKeepsTheRecord) {
  // Destroying a held mutex reports busy and leaves both the record and the handle in place. The
  // holder can then still unlock it and destroy it afterwards.
  aMutex* mutex = aMutex_Create("held");
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
  EXPECT_EQ(aMutex_Destroy(&mutex), aErrBusy);
  ASSERT_NE(mutex, nullptr) << "the owner still needs the record to unlock";
  EXPECT_STREQ(aMutex_Identifier(mutex), "held");
  EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
  EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
  EXPECT_EQ(mutex, nullptr);
}
#endif

// Null handles and pointers to a null handle get aErrParam from every call. Identifier returns an
// empty string instead.
TEST(Mutex, InvalidHandlesAreRefused) {
  EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_TryLock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_Unlock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
  aMutex* none = nullptr;
  EXPECT_EQ(aMutex_Destroy(&none), aErrParam);
  EXPECT_STREQ(aMutex_Identifier(nullptr), "");
  // Zeroed memory posing as a mutex is refused instead of being locked.
  alignas(16) unsigned char notAMutex[512] = {};
  aMutex* fake = reinterpret_cast<aMutex*>(notAMutex);
  EXPECT_EQ(aMutex_Lock(fake), aErrParam);
  EXPECT_EQ(aMutex_Destroy(&fake), aErrParam);
  // Destroy clears the caller's pointer even when it refuses the handle.
  EXPECT_EQ(fake, nullptr);
}

}  // namespace
