// For tests of the link engine's threads: how many threads this process has, and a scope in which
// the engine's test gate keeps one of a link's two threads from ever getting ready.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>

#include "devlib/common/aLinkInternal.h"

namespace enginetest {

// The threads of this process, as /proc/self/task lists them (0 when it cannot be read).
inline size_t ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  closedir(tasks);
  return count;
}

// ThreadCount as a baseline: the thread sanitizer starts a helper thread of its own when the
// process first starts a thread, so one thread is started and joined before counting.
inline size_t BaselineThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

// While it lives, every link thread of the chosen kind that begins is refused by the gate: it never
// reports itself ready, so the start waiting for it gives up.
class RefuseLinkThread {
 public:
  enum class Kind { kReading, kWriting };
  explicit RefuseLinkThread(Kind kind) {
    Refused() = kind;
    aLink_SetThreadGate(&Gate);
  }
  ~RefuseLinkThread() { aLink_SetThreadGate(nullptr); }
  RefuseLinkThread(const RefuseLinkThread&) = delete;
  RefuseLinkThread& operator=(const RefuseLinkThread&) = delete;

 private:
  static std::atomic<Kind>& Refused() {
    static std::atomic<Kind> refused{Kind::kReading};
    return refused;
  }
  static bool Gate(uint32_t, bool reading) { return Refused().load() != (reading ? Kind::kReading : Kind::kWriting); }
};

}  // namespace enginetest
