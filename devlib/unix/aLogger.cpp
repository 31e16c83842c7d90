#include "devlib/common/aLogger.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr uint16_t kLoggerMagic = 0xDEED;

}  // namespace

// Owned by one thread (the owner), which alone calls Enable, Disable and Destroy; the logging
// thread reads value, callback, file and enabled.
struct aLogger {
  uint32_t value;
  aLoggerProc callback;
  aFile* file;
  // The logging thread while running, else the thread that last created or stopped the logger.
  // Written only by the owner; the logging thread never reads it.
  pthread_t thread;
  // Set by the owner, read by the logging thread before every callback. Clearing it and joining
  // waits for the callback in progress.
  std::atomic<bool> enabled;
  uint16_t magic;
};

namespace {

// The logger whose thread this is, so Disable and Destroy can tell a call from inside the
// callback without reading the owner's fields.
thread_local const aLogger* tCurrentLogger = nullptr;

bool IsValid(const aLogger* logger) {
  return logger != nullptr && logger->magic == kLoggerMagic;
}

bool OnLoggingThread(const aLogger* logger) {
  return tCurrentLogger == logger;
}

void* Run(void* argument) {
  aLogger* logger = static_cast<aLogger*>(argument);
  tCurrentLogger = logger;
  while (logger->enabled.load(std::memory_order_acquire)) logger->callback(logger->file, logger->value);
  tCurrentLogger = nullptr;
  return nullptr;
}

}  // namespace

extern "C" {

aLogger* aLogger_Create(uint32_t value, aLoggerProc callback, const char* path) {
  // The callback is called in a loop; without one the thread would only crash.
  if (callback == nullptr) return nullptr;
  void* memory = calloc(1, sizeof(aLogger));
  if (memory == nullptr) return nullptr;
  aLogger* logger = new (memory) aLogger{};
  logger->value = value;
  logger->callback = callback;
  logger->thread = pthread_self();
  logger->file = aFile_Open(path, aFileModeAppend);
  if (logger->file == nullptr) {
    logger->~aLogger();
    free(memory);
    return nullptr;
  }
  aFile_SetUnbuffered(logger->file);
  logger->magic = kLoggerMagic;
  return logger;
}

aErr aLogger_Enable(aLogger* logger) {
  if (!IsValid(logger)) return aErrParam;
  if (logger->enabled.load(std::memory_order_acquire)) return aErrNone;
  logger->enabled.store(true, std::memory_order_release);
  if (pthread_create(&logger->thread, nullptr, Run, logger) != 0) {
    logger->enabled.store(false, std::memory_order_release);
    logger->thread = pthread_self();
    return aErrResource;
  }
  return aErrNone;
}

aErr aLogger_Disable(aLogger* logger) {
  if (!IsValid(logger)) return aErrParam;
  if (!logger->enabled.load(std::memory_order_acquire)) return aErrNone;
  // From inside the callback: a thread cannot join itself, so the logger keeps running.
  if (OnLoggingThread(logger)) return aErrNone;
  logger->enabled.store(false, std::memory_order_release);
  int joined = pthread_join(logger->thread, nullptr);
  logger->thread = pthread_self();
  return joined == 0 ? aErrNone : aErrUnknown;
}

aErr aLogger_Destroy(aLogger** handle) {
  if (handle == nullptr || !IsValid(*handle)) return aErrNone;
  aLogger* logger = *handle;
  // From inside the callback the thread would return into a freed record and a closed file.
  if (OnLoggingThread(logger)) return aErrBusy;
  aErr result = aLogger_Disable(logger);
  // Unless the thread is known to have stopped it may still use the file and the record.
  if (result != aErrNone) return result;
  aFile_Close(&logger->file);
  logger->magic = 0;
  logger->~aLogger();
  free(logger);
  *handle = nullptr;
  return aErrNone;
}

}  // extern "C"
