// The link engine: per link a reading thread and a writing thread between a byte stream and two
// packet queues, and the functions that create, run and end links. See aLink.h for the protocol.
//
// Lifetime. A link record belongs to its registry entry. Every call that takes a link number holds
// a registry reference to the entry for the length of the call, so the record's memory (its flags,
// mutexes and working packet) stays valid until the last such call has returned, even while
// another thread tears the link down. Teardown stops the threads and releases the queues and the
// stream at once; the rest is freed with the entry's last reference (releaseRecord).
//
// Locks of one record (all std::mutex), in the order they may be taken:
//   control          serialises init, start, stop, reset, teardown and making the packet log
//   userFilterMutex  guards userFilter and userFilterReference; held while the filter runs, so a
//                    lock the filter takes (the object layer's stream table mutex) comes after it
//   logMutex         guards the packet log ring and its enabled flag
//   signalMutex      pairs with the record's condition variable; taken last, nothing is locked
//                    while it is held
// No record lock is held while calling into another link, except that teardown destroys a paired
// link after releasing its own control lock. Queue and registry functions take their own locks.
#include "devlib/common/aLink.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "devlib/common/aLinkInternal.h"
#include "devlib/common/aPacketFifo.h"
#include "devlib/common/aThread.h"
#include "devlib/common/aUEI.h"

// Provided by the link-sharing layer when it is part of the program. Only that layer sets a server
// on an entry or makes client entries, so without it neither call is ever reached.
extern "C" aErr aServer_Destroy(struct aServer** server) __attribute__((weak));
extern "C" aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) __attribute__((weak));

struct aLinkRecord {
  std::atomic<uint16_t> magic{0};                          // aLINK_MAGIC once initialised
  uint32_t number = 0;                                     // fixed when the record is made
  std::atomic<bool> running{false};                        // changed under signalMutex
  std::atomic<uint32_t> status{aLinkStatusInvalidStream};  // changed under signalMutex
  std::atomic<uint64_t> inbound{0};                        // replaced only under control while the threads are down
  std::atomic<uint64_t> outbound{0};                       // likewise
  aPacket* working = nullptr;             // the reading thread's; others touch it only while it is down
  aThread* reader = nullptr;              // guarded by control
  aThread* writer = nullptr;              // guarded by control
  std::atomic<bool> readingReady{false};  // changed under signalMutex
  std::atomic<bool> writingReady{false};  // changed under signalMutex
  aStream* stream = nullptr;              // changed only under control while the threads are down
  // The synchronisation machine (syncState, syncAddress, lastSyncRequest) is run by the reading thread
  // under syncMutex; aLink_Sync takes it too, to send a requested synchronisation's requests at once.
  std::mutex syncMutex;
  std::atomic<uint32_t> syncState{kSyncStateSynced};
  uint8_t syncAddress = 0;  // guarded by syncMutex

  std::mutex logMutex;
  aPacketLog* log = nullptr;         // guarded by logMutex
  uint32_t logSize = 0;              // guarded by control; 0 = default
  std::atomic<bool> logging{false};  // the log's enabled flag, readable without the lock

  std::mutex userFilterMutex;
  aPacketFilter userFilter = nullptr;         // guarded by userFilterMutex
  const void* userFilterReference = nullptr;  // guarded by userFilterMutex
  std::atomic<bool> pooled{false};

  std::mutex control;
  std::string serialPath;                                   // guarded by control: how a serial link's stream is remade
  uint32_t serialBaudIndex = 0;                             // guarded by control
  uint32_t connectTimeoutMs = 0;                            // guarded by control: a TCP link's connect bound; 0 default
  std::atomic<bool> closing{false};                         // set once teardown has begun; ends a reset's retry pauses
  std::chrono::steady_clock::time_point lastSyncRequest{};  // guarded by syncMutex

  // What the link's threads and its callers wait for. Every change a waiter waits on (running,
  // the ready flags, the status, closing and the two counters below) is made under signalMutex
  // and announced on `changed`, so no wake-up is lost between a waiter's test and its wait.
  std::mutex signalMutex;
  std::condition_variable changed;
  uint64_t writes = 0;  // guarded by signalMutex: write calls of the writing thread
  // Guarded by signalMutex: answers the device still owes. Each 0xAD 0x00 request adds one before
  // it is queued (and one that could not be queued, or was dropped from the queue unsent, takes it
  // off again); each a, 0x00 answer received takes one off (two for the pair that completes a
  // synchronisation). aLink_Sync waits for it to reach 0 before it discards what came in, so the
  // answers to the surplus requests are gone, not left for the next reader. Counting at the queue,
  // not at the write, leaves no moment in which a request is neither queued nor counted.
  int64_t answersOwed = 0;
};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a start waits for both threads to come up.
constexpr auto kStartWait = milliseconds(2000);
// How long aLink_Sync waits for the device's answer to complete the synchronisation.
constexpr auto kSyncWait = milliseconds(2000);
// How long aLink_Sync then waits for the answers to the requests that went out before it dropped
// the rest: the device answers each at once, so this bounds only a device that skips some.
constexpr auto kSyncSettle = milliseconds(100);
// The writing thread's longest wait for a packet.
constexpr uint64_t kWriterAwaitMs = 1000;
// Pause after a failed stream read before reading again; a stop ends it at once.
constexpr auto kErrorPause = milliseconds(100);
// A stream read that returned aErrNotReady sooner than this did not wait for a byte (serial ports,
// callers' streams); the reading thread then pauses itself instead of spinning on the stream. Right
// after traffic the pause is short, so replies are picked up quickly; once the link has been quiet
// for kBusyReads reads it grows, which keeps an idle link cheap.
// The pause ends early when the writing thread sends (an answer may be on its way) or the link
// stops.
constexpr auto kStreamWaited = milliseconds(1);
constexpr auto kBusyPause = milliseconds(1);
constexpr auto kIdlePause = milliseconds(10);
constexpr int kBusyReads = 100;
// While a synchronisation waits for its answer, the requests are sent again at most this often:
// the pace of a read that waits in the stream, without flooding a device on a stream that does not.
constexpr auto kSyncRepeat = milliseconds(100);
// Device queries wait this long for the answer.
constexpr uint64_t kQueryMs = 1000;
// aLink_Reset: attempts to remake the stream, and the pause after each failure (a device that
// is being replugged needs time); a teardown of the link ends the pause and the attempts.
constexpr int kResetAttempts = 20;
constexpr auto kResetPause = milliseconds(100);

// The model query: command 3 with two fixed bytes; the answer carries the model in data[3].
constexpr uint8_t kModelCommand = 3;
constexpr uint8_t kModelQuery[] = {kModelCommand, 0x48, 0x20};
constexpr uint8_t kModelAnswerSize = 4;
// The serial number query: a get of the system entity's option 9 the same way; the answer names the
// plain option and carries four bytes, most significant first, from data[3].
constexpr uint8_t kSerialOption = 9;
constexpr uint8_t kSerialQuery[] = {kModelCommand, 0x40 | kSerialOption, 0x20};
constexpr uint8_t kSerialAnswerSize = 7;
// A heartbeat: data size 2 and data[0] 0; its answer carries data[1] + 2.
constexpr uint8_t kHeartbeatSize = 2;
constexpr uint8_t kHeartbeatStep = 2;

struct BaudRate {
  uint32_t rate;
  uint32_t index;
};
constexpr BaudRate kBaudRates[] = {
    {2400, aSerialBaud2400},   {4800, aSerialBaud4800},   {9600, aSerialBaud9600},     {19200, aSerialBaud19200},
    {38400, aSerialBaud38400}, {57600, aSerialBaud57600}, {115200, aSerialBaud115200}, {230400, aSerialBaud230400},
};

bool isValid(const aLinkRecord* record) {
  return record != nullptr && record->magic.load() == aLINK_MAGIC;
}

// A registry reference to the entry of a link number, held for the length of a call.
class LinkRef {
 public:
  explicit LinkRef(uint32_t number) : entry_(sLookupEntryByID(number)) {}
  ~LinkRef() {
    if (entry_ != nullptr) sReleaseEntry(&entry_);
  }
  LinkRef(const LinkRef&) = delete;
  LinkRef& operator=(const LinkRef&) = delete;

  aLinkEntry* entry() const { return entry_; }
  // The initialised link record, or null.
  aLinkRecord* link() const {
    if (entry_ == nullptr || !isValid(entry_->link)) return nullptr;
    return entry_->link;
  }

 private:
  aLinkEntry* entry_;
};

// Installed by tests only (aLink_SetThreadGate).
std::atomic<aLinkThreadGate> gThreadGate{nullptr};

// Makes a change that waiters of the record may be waiting for, and wakes them.
template <typename Change>
void announce(aLinkRecord* record, Change change) {
  {
    std::lock_guard<std::mutex> lock(record->signalMutex);
    change();
  }
  record->changed.notify_all();
}

void setStatus(aLinkRecord* record, uint32_t status) {
  announce(record, [&] { record->status = status; });
}

// Waits on the record's signal until done() holds or the time has passed; false on time-out.
template <typename Done>
bool waitFor(aLinkRecord* record, std::chrono::milliseconds bound, Done done) {
  std::unique_lock<std::mutex> lock(record->signalMutex);
  return record->changed.wait_for(lock, bound, done);
}

// A pause of the link's own threads that a stop ends at once.
void pauseWhileRunning(aLinkRecord* record, std::chrono::milliseconds pause) {
  waitFor(record, pause, [&] { return !record->running.load(); });
}

bool isSyncRequest(const aPacket* packet) {
  return aVALIDPACKET(packet) && packet->address == aLINK_SYNC_ADDRESS && packet->dataSize == 0;
}

// Puts a packet on the outbound queue `times` times; requests for an a, 0x00 answer are counted as
// owed first, so the count never falls behind what the device may answer.
aErr putOutbound(aLinkRecord* record, const aPacket* packet, int times) {
  const bool request = isSyncRequest(packet);
  if (request) announce(record, [&] { record->answersOwed += times; });
  aErr result = aErrNone;
  int failed = 0;
  for (int i = 0; i < times; ++i) {
    result = aPacketFifo_Put(record->outbound.load(), packet);
    if (result != aErrNone) ++failed;
  }
  if (request && failed > 0) announce(record, [&] { record->answersOwed -= failed; });
  return result;
}

// Drain filter for the outbound queue: takes everything, counting the requests it takes.
uint8_t acceptAllCountingRequests(const aPacket* packet, const void* reference) {
  if (isSyncRequest(packet)) ++*static_cast<int64_t*>(const_cast<void*>(reference));
  return 1;
}

void noteWrite(aLinkRecord* record) {
  announce(record, [&] { ++record->writes; });
}

// Records a packet's wire bytes in the packet log while it is enabled.
void logBytes(aLinkRecord* record, uint8_t direction, const uint8_t* bytes, size_t length) {
  if (!record->logging.load()) return;
  std::lock_guard<std::mutex> lock(record->logMutex);
  if (aPacketLog_IsEnabled(record->log)) {
    aPacketLog_Put(record->log, direction, static_cast<uint8_t>(length), bytes);
  }
}

void logPacket(aLinkRecord* record, uint8_t direction, const aPacket* packet) {
  if (!record->logging.load()) return;
  uint8_t wire[aPACKET_MAX_WIRE];
  size_t length = 0;
  if (aPacket_GetWireBytes(packet, wire, sizeof wire, &length) == aErrNone) logBytes(record, direction, wire, length);
}

aErr putControl(aLinkRecord* record, uint8_t address, uint8_t length, const uint8_t* data, int times) {
  static const uint8_t kNoData = 0;
  aPacket* packet = aPacket_CreateWithData(address, length, length > 0 ? data : &kNoData);
  if (packet == nullptr) return aErrMemory;
  const aErr result = putOutbound(record, packet, times);
  aPacket_Destroy(&packet);
  return result;
}

aErr putRoute(aLinkRecord* record, uint8_t value) {
  return putControl(record, aLINK_ROUTE_ADDRESS, 1, &value, 1);
}

uint8_t acceptAll(const aPacket*, const void*) {
  return 1;
}

// --- Reading thread. ---

// Queues the synchronisation requests and sets the machine to await the answer. Under syncMutex.
void requestSync(aLinkRecord* record) {
  setStatus(record, aLinkStatusSyncing);
  record->syncState = kSyncStateStart;
  if (putControl(record, aLINK_SYNC_ADDRESS, 0, nullptr, aLINK_SYNC_REQUESTS) == aErrNone) {
    record->syncState = kSyncStateByte1;
  }
  record->lastSyncRequest = Clock::now();
}

// The reading thread starts a synchronisation: the packet being assembled is dropped. Under syncMutex.
void startSync(aLinkRecord* record) {
  aPacket_Reset(record->working);
  requestSync(record);
}

// One received byte while the status is aLinkStatusSyncing.
void advanceSync(aLinkRecord* record, uint8_t byte) {
  switch (record->syncState.load()) {
    case kSyncStateStart:
      startSync(record);
      break;
    case kSyncStateByte1:
      if (byte != 0 && (byte & 1) == 0) {
        record->syncAddress = byte;
        record->syncState = kSyncStateByte2;
      } else {
        startSync(record);
      }
      break;
    case kSyncStateByte2:
      record->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
      break;
    case kSyncStateByte3:
      record->syncState = byte == record->syncAddress ? kSyncStateByte4 : kSyncStateStart;
      break;
    case kSyncStateByte4:
      if (byte == 0) {
        record->syncState = kSyncStateSynced;
        announce(record, [&] {
          record->answersOwed -= 2;  // the machine took in two answers
          record->status = aLinkStatusRunning;
        });
      } else {
        record->syncState = kSyncStateStart;
      }
      break;
    default:  // kSyncStateSynced (or any other value): a synchronisation was requested
      startSync(record);
      break;
  }
}

// Nothing to read while syncing: a requested synchronisation starts at once; one under way sends
// its requests again once kSyncRepeat has passed without an answer completing it.
void repeatSync(aLinkRecord* record) {
  const uint32_t state = record->syncState.load();
  const bool underWay = state >= kSyncStateStart && state <= kSyncStateByte4;
  if (!underWay || Clock::now() - record->lastSyncRequest >= kSyncRepeat) startSync(record);
}

// Called after every byte the assembler accepts; does nothing until the packet is complete.
aErr handlePacket(aLinkRecord* record) {
  aPacket* packet = record->working;
  if (!aPacket_IsComplete(packet)) return aErrNone;
  logPacket(record, aLINK_LOG_RECEIVED, packet);

  bool consumed = false;
  {
    std::lock_guard<std::mutex> lock(record->userFilterMutex);
    if (record->userFilter != nullptr) {
      consumed = record->userFilter(packet, record->userFilterReference) == 1;
    }
  }
  if (!consumed && packet->dataSize == kHeartbeatSize && packet->data[0] == 0) {
    const uint8_t answer[kHeartbeatSize] = {0, static_cast<uint8_t>(packet->data[1] + kHeartbeatStep)};
    putControl(record, packet->address, kHeartbeatSize, answer, 1);
    consumed = true;
  }
  aErr result = aErrNone;
  if (!consumed) result = aPacketFifo_Put(record->inbound.load(), packet);
  // Counted only once queued: aLink_Sync, woken by the count, then finds the answer to discard.
  if (packet->dataSize == 0) announce(record, [&] { --record->answersOwed; });
  aPacket_Reset(packet);
  return result;
}

// A thread the test gate refuses never reports itself ready: it waits until the start has given
// up on it and ended the link's threads, and ends too.
bool passGate(aLinkRecord* record, bool reading) {
  const aLinkThreadGate gate = gThreadGate.load();
  if (gate == nullptr || gate(record->number, reading)) return true;
  pauseWhileRunning(record, 2 * kStartWait);
  return false;
}

// Pacing for a stream that answered aErrNotReady without waiting: a short pause, ended early by
// a write of the writing thread or a stop. Returns the writes seen.
uint64_t pauseAfterEmptyRead(aLinkRecord* record, uint64_t writesSeen, int* quietReads) {
  std::unique_lock<std::mutex> lock(record->signalMutex);
  if (record->writes != writesSeen) {
    writesSeen = record->writes;
    *quietReads = 0;
  }
  const auto pause = *quietReads < kBusyReads ? kBusyPause : kIdlePause;
  if (*quietReads < kBusyReads) ++*quietReads;
  record->changed.wait_for(lock, pause, [&] { return !record->running.load() || record->writes != writesSeen; });
  return writesSeen;
}

void* readingThread(void* argument) {
  auto* record = static_cast<aLinkRecord*>(argument);
  if (!passGate(record, true)) return nullptr;
  {
    std::lock_guard<std::mutex> lock(record->syncMutex);
    record->syncAddress = 1;
    record->syncState = kSyncStateSynced;
  }
  announce(record, [&] {
    record->readingReady = true;
    record->status = aLinkStatusRunning;
  });

  int quietReads = 0;
  uint64_t writesSeen = 0;
  while (record->running.load()) {
    uint8_t byte = 0;
    const Clock::time_point asked = Clock::now();
    aErr result = aStream_Read(record->stream, &byte, 1);
    if (result == aErrNotReady) {
      if (record->status.load() == aLinkStatusSyncing) {
        std::lock_guard<std::mutex> lock(record->syncMutex);
        repeatSync(record);
      }
      if (Clock::now() - asked < kStreamWaited) writesSeen = pauseAfterEmptyRead(record, writesSeen, &quietReads);
      continue;
    }
    if (result != aErrNone) {
      setStatus(record, aLinkStatusIOError);
      pauseWhileRunning(record, kErrorPause);
      continue;
    }
    quietReads = 0;
    if (record->status.load() == aLinkStatusSyncing) {
      std::lock_guard<std::mutex> lock(record->syncMutex);
      // A synchronisation another thread asked for may have come in the middle of a packet: what was
      // assembled of it belongs to no packet once the link is in step again.
      aPacket_Reset(record->working);
      advanceSync(record, byte);
      continue;
    }
    if (aPacket_AddByte(record->working, byte) == aErrNone) {
      if (handlePacket(record) != aErrNone) setStatus(record, aLinkStatusError);
    } else {
      std::lock_guard<std::mutex> lock(record->syncMutex);
      startSync(record);
    }
  }
  return nullptr;
}

// --- Writing thread. ---

void writeOne(aLinkRecord* record, const aPacket* packet) {
  uint8_t wire[aPACKET_MAX_WIRE];
  size_t length = 0;
  if (aPacket_GetWireBytes(packet, wire, sizeof wire, &length) != aErrNone) return;
  // Logged before it goes out, so the log never shows a device's answer ahead of its question.
  logBytes(record, aLINK_LOG_SENT, wire, length);
  aStream_Write(record->stream, wire, length);  // a failed write loses the packet
  noteWrite(record);
}

// The awaited packet and every packet queued behind it, while the next one surely fits, go out
// in one write. Each packet of the batch is logged on its own, so the log shows all traffic.
void writePooled(aLinkRecord* record, const aPacket* first, uint8_t* batch) {
  size_t used = 0;
  size_t length = 0;
  if (aPacket_GetWireBytes(first, batch, aLINK_POOL_SIZE, &length) != aErrNone) return;
  logBytes(record, aLINK_LOG_SENT, batch, length);
  used = length;
  while (aLINK_POOL_SIZE - used >= aPACKET_MAX_WIRE) {
    aPacket* next = aPacketFifo_Get(record->outbound.load());
    if (next == nullptr) break;
    if (aPacket_GetWireBytes(next, batch + used, aLINK_POOL_SIZE - used, &length) == aErrNone) {
      logBytes(record, aLINK_LOG_SENT, batch + used, length);
      used += length;
    }
    aPacket_Destroy(&next);
  }
  aStream_Write(record->stream, batch, used);
  noteWrite(record);
}

void* writingThread(void* argument) {
  auto* record = static_cast<aLinkRecord*>(argument);
  if (!passGate(record, false)) return nullptr;
  announce(record, [&] { record->writingReady = true; });
  uint8_t batch[aLINK_POOL_SIZE];
  while (record->running.load()) {
    aPacket* packet = aPacketFifo_Await(record->outbound.load(), kWriterAwaitMs);
    if (packet == nullptr) continue;
    if (record->pooled.load()) {
      writePooled(record, packet, batch);
    } else {
      writeOne(record, packet);
    }
    aPacket_Destroy(&packet);
  }
  // Stopping: what is still queued goes out, one packet per write.
  while (aPacket* packet = aPacketFifo_Get(record->outbound.load())) {
    writeOne(record, packet);
    aPacket_Destroy(&packet);
  }
  return nullptr;
}

// --- Lifecycle; the caller holds the record's control lock. ---

void destroyQueues(aLinkRecord* record, aErr* outboundResult) {
  uint64_t inbound = record->inbound.exchange(0);
  uint64_t outbound = record->outbound.exchange(0);
  if (inbound != 0) aPacketFifo_Destroy(&inbound);
  aErr result = outbound != 0 ? aPacketFifo_Destroy(&outbound) : aErrNotFound;
  if (outboundResult != nullptr) *outboundResult = result;
}

void destroyLog(aLinkRecord* record) {
  record->logging = false;
  std::lock_guard<std::mutex> lock(record->logMutex);
  if (record->log != nullptr) aPacketLog_Destroy(&record->log);
}

uint32_t initLocked(aLinkRecord* record, aStream* stream) {
  if (record->running.load() || record->reader != nullptr || record->writer != nullptr) return 0;
  aPacket* working = aPacket_Create();
  uint64_t inbound = aPacketFifo_Create();
  uint64_t outbound = aPacketFifo_Create();
  if (working == nullptr || inbound == 0 || outbound == 0) {
    if (working != nullptr) aPacket_Destroy(&working);
    if (inbound != 0) aPacketFifo_Destroy(&inbound);
    if (outbound != 0) aPacketFifo_Destroy(&outbound);
    return 0;
  }
  destroyQueues(record, nullptr);  // a record initialised again drops its old queues
  record->inbound = inbound;
  record->outbound = outbound;
  if (record->working != nullptr) aPacket_Destroy(&record->working);
  record->working = working;
  record->stream = stream;
  announce(record, [&] {
    record->status = stream != nullptr ? aLinkStatusStopped : aLinkStatusInvalidStream;
    record->readingReady = false;
    record->writingReady = false;
    record->answersOwed = 0;
  });
  record->syncState = kSyncStateSynced;
  destroyLog(record);
  record->logSize = 0;
  record->pooled = false;
  {
    std::lock_guard<std::mutex> lock(record->userFilterMutex);
    record->userFilter = nullptr;
    record->userFilterReference = nullptr;
  }
  record->magic = aLINK_MAGIC;
  return record->number;
}

void setRunning(aLinkRecord* record, bool running) {
  announce(record, [&] { record->running = running; });
}

// Joins whichever of the two threads exist; false when a join failed. Running is cleared already.
bool joinThreads(aLinkRecord* record) {
  bool joined = true;
  if (record->reader != nullptr && aThread_Destroy(&record->reader) != 0) joined = false;
  if (record->writer != nullptr && aThread_Destroy(&record->writer) != 0) joined = false;
  return joined;
}

// The threads are gone: the record reads as a stopped link again.
void markStopped(aLinkRecord* record) {
  if (record->working != nullptr) aPacket_Reset(record->working);
  announce(record, [&] {
    record->running = false;
    record->readingReady = false;
    record->writingReady = false;
    record->status = aLinkStatusStopped;
  });
}

aErr startLocked(aLinkRecord* record) {
  if (record->running.load()) return aErrNone;
  announce(record, [&] {
    record->running = true;
    record->status = aLinkStatusStarting;
    record->readingReady = false;
    record->writingReady = false;
  });
  record->reader = aThread_Create(readingThread, record);
  if (record->reader != nullptr) record->writer = aThread_Create(writingThread, record);
  if (record->writer == nullptr) {
    setRunning(record, false);
    joinThreads(record);
    markStopped(record);
    return aErrResource;
  }
  // The threads are up once both said so and the reading thread has left "starting" (it sets
  // "running", which a stream that fails at once may already have turned into an error status).
  const bool up = waitFor(record, kStartWait, [&] {
    return record->readingReady.load() && record->writingReady.load() && record->status.load() != aLinkStatusStarting;
  });
  if (!up) {
    // Nothing of the start stays behind: both threads are told to end and joined (the writing
    // thread notices within its packet wait). No route packet was sent, so none is taken back.
    setRunning(record, false);
    joinThreads(record);
    markStopped(record);
    return aErrTimeout;
  }
  return putRoute(record, 1);
}

aErr stopLocked(aLinkRecord* record) {
  if (!isValid(record)) return aErrParam;
  const uint32_t status = record->status.load();
  if (status == aLinkStatusStopping || status == aLinkStatusStopped) return aErrNone;
  setStatus(record, aLinkStatusStopping);
  aErr result = aErrNone;
  if (record->reader != nullptr && record->writer != nullptr) {
    // Running is cleared before the route packet is queued: the put then wakes a writing thread
    // that waits for a packet, so it sees the flag at once instead of after its next time-out.
    setRunning(record, false);
    result = putRoute(record, 0);
    if (!joinThreads(record)) result = aErrUnknown;
    // A writing thread that left before the route packet was queued did not send it.
    while (aPacket* packet = aPacketFifo_Get(record->outbound.load())) {
      writeOne(record, packet);
      aPacket_Destroy(&packet);
    }
  }
  markStopped(record);
  return result;
}

// Ends a link whose entry was taken out of the registry, and gives back the list's reference.
aErr teardown(aLinkEntry* entry) {
  aLinkRecord* record = entry->link;
  if (record == nullptr) {
    sReleaseEntry(&entry);
    return aErrUnknown;
  }
  // A reset still trying to remake the stream gives up, so the control lock comes free at once.
  announce(record, [&] { record->closing = true; });
  {
    std::lock_guard<std::mutex> lock(record->control);
    if (isValid(record)) {
      {
        std::lock_guard<std::mutex> filterLock(record->userFilterMutex);
        record->userFilter = nullptr;
        record->userFilterReference = nullptr;
      }
      stopLocked(record);
    }
  }
  struct aServer* server = sGetServer(entry);
  if (server != nullptr && aServer_Destroy != nullptr) {
    aServer_Destroy(&server);
    sSetServer(entry, nullptr);
  }
  uint32_t paired = sGetPairedLink(entry);
  if (paired != 0) {
    sSetPairedLink(entry, 0);
    aLink_Destroy(&paired);
  }
  aErr result = aErrNotFound;
  {
    std::lock_guard<std::mutex> lock(record->control);
    destroyQueues(record, &result);
    if (record->stream != nullptr) aStream_Destroy(&record->stream);
    record->magic = 0;
  }
  sReleaseEntry(&entry);
  return result;
}

// Ends a link being created: its entry leaves the registry whatever its use count.
void discard(uint32_t number) {
  aLinkEntry* entry = sExtractEntry(number);
  if (entry != nullptr) teardown(entry);
}

// --- Registry record operations. ---

aLinkRecord* createRecord(uint32_t number) {
  auto* record = new (std::nothrow) aLinkRecord;
  if (record != nullptr) record->number = number;
  return record;
}

// The entry's last reference is gone: nobody can reach the record any more.
void releaseRecord(aLinkRecord* record) {
  if (record == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(record->control);
    if (record->reader != nullptr || record->writer != nullptr) stopLocked(record);
    destroyQueues(record, nullptr);
    if (record->stream != nullptr) aStream_Destroy(&record->stream);
    destroyLog(record);
  }
  if (record->working != nullptr) aPacket_Destroy(&record->working);
  record->magic = 0;
  delete record;
}

const aLinkRecordOps kRecordOps = {createRecord, releaseRecord};

// --- Creation. ---

enum class Existing { None, Shared, Refused };

// A listed link of the same transport for the same device gets one more use. A link still being
// created has no use yet and is not shared: its creation may still fail and take it away.
Existing shareExisting(uint32_t identifier, uint32_t port, linkType type, bool refuseServed, uint32_t* number) {
  aLinkEntry* entry = sLookupEntryByIdentifier(identifier, port, type);
  if (entry == nullptr) return Existing::None;
  Existing outcome = Existing::None;
  if (refuseServed && sGetServer(entry) != nullptr) {
    outcome = Existing::Refused;
  } else if (isValid(entry->link) && sGetUseCount(entry) > 0 && sChangeUseCount(entry, 1, nullptr) == aErrNone) {
    *number = entry->number;
    outcome = Existing::Shared;
  }
  sReleaseEntry(&entry);
  return outcome;
}

aErr addUse(uint32_t number) {
  LinkRef ref(number);
  if (ref.entry() == nullptr) return aErrNotFound;
  return sChangeUseCount(ref.entry(), 1, nullptr);
}

// Initialises a new link with its stream; on failure the stream is destroyed.
aErr attachStream(uint32_t number, aStream* stream) {
  if (aLink_Init(number, stream) == number) return aErrNone;
  aStream_Destroy(&stream);
  return aErrConnection;
}

// What a creator asks of its new link beyond the steps every creation takes.
struct LinkSetup {
  bool synchronise = false;          // synchronise, then route 1, before the link is handed out
  const char* serialPath = nullptr;  // a serial port: the path a reset reopens
  uint32_t serialBaudIndex = 0;      // and its baud index
  uint32_t connectTimeoutMs = 0;     // a TCP link: the bound of its connects, also after a reset
};

// What a reset needs to remake the stream the way it was made.
aErr rememberStreamSetup(uint32_t number, const LinkSetup& setup) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrConnection;
  try {
    std::lock_guard<std::mutex> lock(record->control);
    if (setup.serialPath != nullptr) record->serialPath = setup.serialPath;
    record->serialBaudIndex = setup.serialBaudIndex;
    record->connectTimeoutMs = setup.connectTimeoutMs;
  } catch (...) {
    return aErrMemory;
  }
  return aErrNone;
}

// The end of every creation, in one order. The new entry's link takes the stream (made is the
// stream constructor's result), learns how a reset remakes it, starts, is synchronised and routed
// when the setup asks for it, and only then gets its first use: a use is counted only for a link
// that is handed out, and a link still being created is never shared. On any failure the entry
// leaves the registry and the link is torn down: a failed start has joined its threads already,
// the stream is destroyed with the link, and the entry and its record are freed with their last
// reference. Returns the number, or 0.
uint32_t completeCreation(uint32_t number, aErr made, aStream* stream, const LinkSetup& setup) {
  aErr result = made;
  if (result == aErrNone && stream == nullptr) result = aErrConnection;
  if (result != aErrNone) {
    if (stream != nullptr) aStream_Destroy(&stream);
  } else {
    result = attachStream(number, stream);
  }
  if (result == aErrNone) result = rememberStreamSetup(number, setup);
  if (result == aErrNone) result = aLink_Start(number);
  if (result == aErrNone && setup.synchronise) result = aLink_Sync(number);
  if (result == aErrNone && setup.synchronise) result = aLink_ForceRoute(number, 1);
  if (result == aErrNone) result = addUse(number);
  if (result != aErrNone) {
    discard(number);
    return 0;
  }
  return number;
}

bool baudIndex(uint32_t rate, uint32_t* index) {
  for (const BaudRate& known : kBaudRates) {
    if (known.rate == rate) {
      *index = known.index;
      return true;
    }
  }
  return false;
}

// A new stream for a link being reset, made the way its entry says. A serial link reopens the
// port it was made with; a link around a caller's stream cannot be remade.
aErr remakeStream(const aLinkEntry* entry, const aLinkRecord* record, aStream** stream) {
  switch (entry->type) {
    case USB:
      return aStream_CreateUSB(entry->identifier, stream);
    case TCPIP:
      return aStream_CreateSocketWithin(entry->identifier, static_cast<uint16_t>(entry->port), record->connectTimeoutMs,
                                        stream);
    case SERIAL:
      if (record->serialPath.empty()) return aErrParam;
      return aStream_CreateSerial(record->serialPath.c_str(), record->serialBaudIndex, 0, 0, 0, stream);
    case VELNET:
      if (aStream_CreateClient == nullptr) return aErrUnimplemented;
      return aStream_CreateClient(entry->identifier, static_cast<uint16_t>(entry->port), stream);
    default:
      return aErrParam;
  }
}

// Sends a control query to the module and takes the next packet received as its answer: read(answer)
// checks it and takes what it carries (false: aErrIO).
template <typename Read>
aErr controlQuery(uint32_t number, uint8_t moduleAddress, const uint8_t* query, uint8_t size, Read read) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrParam;
  aErr result = putControl(record, moduleAddress, size, query, 1);
  if (result != aErrNone) return result;
  aPacket* answer = aPacketFifo_Await(record->inbound.load(), kQueryMs);
  if (answer == nullptr) return aErrTimeout;
  if (answer->address != moduleAddress || !read(*answer)) result = aErrIO;
  aPacket_Destroy(&answer);
  return result;
}

}  // namespace

void aLink_SetThreadGate(aLinkThreadGate gate) {
  gThreadGate = gate;
}

extern "C" {

const aLinkRecordOps* aLink_RecordOps(void) {
  return &kRecordOps;
}

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
  uint32_t number = 0;
  switch (shareExisting(serialNumber, 0, USB, true, &number)) {
    case Existing::Shared:
      return number;
    case Existing::Refused:
      return 0;
    case Existing::None:
      break;
  }
  number = sCreate(serialNumber, 0, USB, &kRecordOps);
  if (number == 0) return 0;
  aStream* stream = nullptr;
  const aErr made = aStream_CreateUSB(serialNumber, &stream);
  LinkSetup setup;
  setup.synchronise = true;
  return completeCreation(number, made, stream, setup);
}

uint32_t aLink_CreateTCPIP(uint32_t address, uint16_t port) {
  return aLink_CreateTCPIPWithin(address, port, 0);
}

uint32_t aLink_CreateTCPIPWithin(uint32_t address, uint16_t port, uint32_t connectTimeoutMs) {
  uint32_t number = 0;
  if (shareExisting(address, port, TCPIP, false, &number) == Existing::Shared) return number;
  number = sCreate(address, port, TCPIP, &kRecordOps);
  if (number == 0) return 0;
  LinkSetup setup;
  setup.connectTimeoutMs = connectTimeoutMs;
  aStream* stream = nullptr;
  const aErr made = aStream_CreateSocketWithin(address, port, connectTimeoutMs, &stream);
  return completeCreation(number, made, stream, setup);
}

uint32_t aLink_CreateSerial(uint32_t identifier, const char* portPath, uint32_t baudRate) {
  uint32_t number = 0;
  if (shareExisting(identifier, 0, SERIAL, false, &number) == Existing::Shared) return number;
  number = sCreate(identifier, 0, SERIAL, &kRecordOps);
  if (number == 0) return 0;
  LinkSetup setup;
  setup.serialPath = portPath;
  aStream* stream = nullptr;
  aErr made = baudIndex(baudRate, &setup.serialBaudIndex) ? aErrNone : aErrParam;
  if (made == aErrNone) made = aStream_CreateSerial(portPath, setup.serialBaudIndex, 0, 0, 0, &stream);
  return completeCreation(number, made, stream, setup);
}

uint32_t aLink_Create(aStream* stream) {
  if (!aVALIDSTREAM(stream)) {
    if (stream != nullptr) aStream_Destroy(&stream);
    return 0;
  }
  uint32_t number = sCreate(aLINK_CALLER_STREAM_ID, 0, INVALID, &kRecordOps);
  if (number == 0) {
    aStream_Destroy(&stream);
    return 0;
  }
  return completeCreation(number, aErrNone, stream, LinkSetup{});
}

aErr aLink_Destroy(uint32_t* number) {
  if (number == nullptr) return aErrParam;
  const uint32_t dropped = *number;
  *number = 0;
  aLinkEntry* extracted = nullptr;
  if (dropped == 0 || sDropUse(dropped, &extracted) != aErrNone) return aErrParam;
  if (extracted == nullptr) return aErrNone;
  return teardown(extracted);
}

aErr aLink_Reset(uint32_t number) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(record->control);
  if (!isValid(record)) return aErrParam;  // torn down meanwhile
  stopLocked(record);
  destroyQueues(record, nullptr);
  if (record->stream != nullptr) aStream_Destroy(&record->stream);
  aStream* stream = nullptr;
  for (int attempt = 0; attempt < kResetAttempts && !record->closing.load(); ++attempt) {
    if (remakeStream(ref.entry(), record, &stream) == aErrNone) break;
    stream = nullptr;
    waitFor(record, kResetPause, [&] { return record->closing.load(); });
  }
  // Without a stream the link still gets fresh queues: it runs, reporting the stream's failure.
  if (initLocked(record, stream) != number) {
    if (stream != nullptr) aStream_Destroy(&stream);
    return aErrResource;
  }
  // A link being torn down is left stopped for the teardown waiting on the control lock.
  if (record->closing.load()) return aErrCancel;
  return startLocked(record);
}

uint32_t aLink_Init(uint32_t number, aStream* stream) {
  LinkRef ref(number);
  if (ref.entry() == nullptr || ref.entry()->link == nullptr) return 0;
  aLinkRecord* record = ref.entry()->link;
  std::lock_guard<std::mutex> lock(record->control);
  return initLocked(record, stream);
}

aErr aLink_Start(uint32_t number) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(record->control);
  if (!isValid(record)) return aErrParam;
  return startLocked(record);
}

aErr aLink_Stop(aLinkRecord* record) {
  if (!isValid(record)) return aErrParam;
  std::lock_guard<std::mutex> lock(record->control);
  return stopLocked(record);
}

aErr aLink_Sync(uint32_t number) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrParam;
  // The requests go out now rather than when the reading thread next returns from the stream (a USB
  // read waits up to a second for bytes that a link at rest never gets); the reading thread runs the
  // machine on the answer and sets "running" once it completed. A stopped link has no reading thread:
  // it cannot be answered, and nothing is sent.
  {
    std::lock_guard<std::mutex> lock(record->syncMutex);
    if (record->running.load()) {
      requestSync(record);
    } else {
      setStatus(record, aLinkStatusSyncing);
    }
  }
  const bool synced = waitFor(record, kSyncWait,
                              [&] { return record->status.load() == aLinkStatusRunning || !record->running.load(); }) &&
                      record->status.load() == aLinkStatusRunning;
  // Requests not yet written are dropped. The device still answers those that went out; their
  // answers are awaited and discarded with everything else received, so none is left for the
  // next reader. Whatever has not come within the bound is no longer waited for, by this call or
  // a later one.
  int64_t dropped = 0;
  aPacketFifo_DrainPackets(record->outbound.load(), acceptAllCountingRequests, &dropped);
  {
    std::unique_lock<std::mutex> lock(record->signalMutex);
    record->answersOwed -= dropped;
    record->changed.wait_for(lock, kSyncSettle, [&] { return record->answersOwed <= 0 || !record->running.load(); });
    record->answersOwed = 0;
  }
  aPacketFifo_DrainPackets(record->inbound.load(), acceptAll, nullptr);
  return synced ? aErrNone : aErrNotReady;
}

aErr aLink_ForceRoute(uint32_t number, uint8_t value) {
  LinkRef ref(number);
  if (ref.entry() == nullptr) return aErrNotFound;
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrParam;
  return putRoute(record, value);
}

aErr aLink_AwaitStatusChange(uint32_t number, uint32_t status, uint64_t timeoutMs) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrNone;
  const bool changed =
      waitFor(record, std::chrono::milliseconds(timeoutMs), [&] { return record->status.load() != status; });
  return changed ? aErrNone : aErrTimeout;
}

uint32_t aLink_GetStatus(uint32_t number) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  return record == nullptr ? static_cast<uint32_t>(aLinkStatusInvalidStream) : record->status.load();
}

aErr aLink_PutPacket(uint32_t number, const aPacket* packet) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrParam;
  return putOutbound(record, packet, 1);
}

aPacket* aLink_GetPacket(uint32_t number) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  return record == nullptr ? nullptr : aPacketFifo_Get(record->inbound.load());
}

aPacket* aLink_AwaitPacket(uint32_t number, uint64_t timeoutMs) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  return record == nullptr ? nullptr : aPacketFifo_Await(record->inbound.load(), timeoutMs);
}

aPacket* aLink_GetFirst(uint32_t number, aPacketFilter filter, const void* reference) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  return record == nullptr ? nullptr : aPacketFifo_GetFirst(record->inbound.load(), filter, reference);
}

aPacket* aLink_AwaitFirst(uint32_t number, aPacketFilter filter, const void* reference, uint64_t timeoutMs) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return nullptr;
  // A link that is not running in step does not wait at all; what it received before it stopped (the
  // answer a device sent just before it restarted) is still there to be taken.
  if (!record->running.load() || record->status.load() != aLinkStatusRunning) {
    return aPacketFifo_GetFirst(record->inbound.load(), filter, reference);
  }
  // One wait for the whole time-out (the queue measures it on the monotonic clock), so each packet
  // is offered to the filter once. The queue gives up early only when it is destroyed, that is when
  // the link is torn down or reset; that ends the wait too.
  return aPacketFifo_AwaitFirst(record->inbound.load(), filter, reference, timeoutMs);
}

uint64_t aLink_DrainPackets(uint32_t number, aPacketFilter filter, const void* reference) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  return record == nullptr ? 0 : aPacketFifo_DrainPackets(record->inbound.load(), filter, reference);
}

aErr aLink_InstallUserPacketFilter(uint32_t number, aPacketFilter filter, const void* reference) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(record->userFilterMutex);
  record->userFilter = filter;
  record->userFilterReference = filter != nullptr ? reference : nullptr;
  return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t number, uint8_t flag) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrParam;
  record->pooled = flag != 0;
  return aErrNone;
}

aErr _aLink_GetModuleAddress(uint32_t number, uint8_t* address) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr || address == nullptr) return aErrParam;
  aErr result = putControl(record, aLINK_SYNC_ADDRESS, 0, nullptr, 1);
  if (result != aErrNone) return result;
  aPacket* answer = aPacketFifo_Await(record->inbound.load(), kQueryMs);
  if (answer == nullptr) return aErrTimeout;
  if (answer->dataSize != 0 || answer->address == 0) {
    result = aErrIO;
  } else {
    *address = answer->address;
  }
  aPacket_Destroy(&answer);
  return result;
}


aErr _aLink_GetModel(uint32_t number, uint8_t moduleAddress, uint8_t* model) {
  if (model == nullptr) return aErrParam;
  return controlQuery(number, moduleAddress, kModelQuery, sizeof kModelQuery, [&](const aPacket& answer) {
    if (answer.dataSize != kModelAnswerSize || answer.data[0] != kModelCommand) return false;
    *model = answer.data[3];
    return true;
  });
}

aErr _aLink_GetSerialNumber(uint32_t number, uint8_t moduleAddress, uint32_t* serialNumber) {
  if (serialNumber == nullptr) return aErrParam;
  return controlQuery(number, moduleAddress, kSerialQuery, sizeof kSerialQuery, [&](const aPacket& answer) {
    if (answer.dataSize != kSerialAnswerSize || answer.data[0] != kModelCommand || answer.data[1] != kSerialOption) {
      return false;
    }
    *serialNumber = aUEI_RetrieveInt(answer.data + 3);
    return true;
  });
}

aErr aLink_PacketDebug_SetLogSize(uint32_t number, int32_t size) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr || size > aLINK_LOG_MAX_SIZE) return aErrParam;
  std::lock_guard<std::mutex> lock(record->control);
  {
    std::lock_guard<std::mutex> logLock(record->logMutex);
    if (record->log != nullptr) return aErrBusy;
  }
  record->logSize = size < 0 ? 0 : static_cast<uint32_t>(size);
  return aErrNone;
}

aErr aLink_PacketDebug_Enable(uint32_t number) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(record->control);
  std::lock_guard<std::mutex> logLock(record->logMutex);
  if (record->log == nullptr) {
    record->log = aPacketLog_Create(record->logSize != 0 ? record->logSize : aLINK_LOG_DEFAULT_SIZE);
    if (record->log == nullptr) return aErrResource;
  }
  aPacketLog_SetEnabled(record->log, true);
  record->logging = true;
  return aErrNone;
}

aErr aLink_PacketDebug_Disable(uint32_t number) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrParam;
  std::lock_guard<std::mutex> logLock(record->logMutex);
  if (record->log == nullptr) return aErrNotReady;
  aPacketLog_SetEnabled(record->log, false);
  record->logging = false;
  return aErrNone;
}

aErr aLink_PacketDebug_Read(uint32_t number, uint8_t* direction, size_t* length, uint8_t* buffer) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrParam;
  std::lock_guard<std::mutex> logLock(record->logMutex);
  if (record->log == nullptr) return aErrNotReady;
  return aPacketLog_Get(record->log, direction, length, buffer);
}

aErr aLink_PacketDebug_Write(uint32_t number, uint8_t direction, uint8_t length, const uint8_t* bytes) {
  LinkRef ref(number);
  aLinkRecord* record = ref.link();
  if (record == nullptr) return aErrParam;
  std::lock_guard<std::mutex> logLock(record->logMutex);
  if (record->log == nullptr) return aErrNotReady;
  return aPacketLog_Put(record->log, direction, length, bytes);
}

}  // extern "C"
