// The state behind a Link, shared by the files that implement Link (Link*.cpp). Not for users.
//
// Threads and locks: the caller's thread owns everything not marked otherwise. The link's input
// thread runs the stream filter and is the only producer of `queue`; the worker thread is its
// only consumer and runs the user callbacks. Lock order: the engine's user filter lock (held
// around the filter), then streamMutex; workerMutex is never held with streamMutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devlib/Link.h"
#include "devlib/LocklessQueue.h"
#include "devlib/common/aLinkTarget.h"
#include "devlib/common/aLogger.h"

namespace Halvorix::Corvantis {

struct SpecDeleter {
  void operator()(linkSpec* spec) const { aLinkSpec_Destroy(&spec); }
};
using SpecPtr = std::unique_ptr<linkSpec, SpecDeleter>;

struct LoggerDeleter {
  void operator()(aLogger* logger) const { aLogger_Destroy(&logger); }
};
using LoggerPtr = std::unique_ptr<aLogger, LoggerDeleter>;

// One row of the stream table: a registration (a key with 0xFF fields) or an exact stream.
struct StreamEntry {
  uint64_t key = 0;
  uint8_t fresh = 0;
  Link::streamCallback callback = nullptr;
  void* user = nullptr;
  uint32_t value = 0;
};

// A callback to run on the worker with its own copy of the packet.
struct asyncPacket {
  Link::streamCallback callback = nullptr;
  void* user = nullptr;
  aPacket* packet = nullptr;
};

struct Link::Impl {
  static constexpr uint16_t kQueueSlots = 500;

  explicit Impl(Link* owner, const char* text) : owner(owner) {
    if (text != nullptr) name.assign(text, strnlen(text, kMaxNameLength));
  }
  ~Impl();

  Link* owner;
  // 0 while there is none. Atomic: another Link may take it over (connectThroughLinkModule) from
  // its own thread.
  std::atomic<uint32_t> number{0};
  VelnetConfig config;
  uint32_t connectTimeoutMs = 0;  // a TCP connect's bound; 0 for the transport's own
  std::string name;
  SpecPtr spec;

  // Guards streams.
  std::mutex streamMutex;
  std::map<uint64_t, StreamEntry> streams;
  // The engine's filter points at this record while installed (caller's thread only).
  bool filterInstalled = false;
  // Callbacks the filter could not queue because the queue was full.
  std::atomic<uint64_t> droppedCallbacks{0};
  LocklessQueue_SPSC<asyncPacket, kQueueSlots> queue;

  // The worker. workerMutex guards stopRequested (the stop signal) and pairs with wake.
  std::thread worker;
  std::mutex workerMutex;
  std::condition_variable wake;
  bool stopRequested = false;

  // The packet log's logger thread (caller's thread only).
  LoggerPtr logger;
};

}  // namespace Halvorix::Corvantis
