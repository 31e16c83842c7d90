#include "devlib/common/aPacketFifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

struct aPacketDeleter {
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

// One queued packet. Sequence numbers increase strictly from the front of a queue to its back.
struct SerialPacket {
  int64_t sequence;
  PacketPtr packet;  // sole owner
};

class packetFifo {
 public:
  std::mutex mutex;
  std::condition_variable wake;  // notified by every put that keeps its packet, and by destroy

  // Guarded by mutex.
  std::deque<SerialPacket> entries;

  // Written only under mutex; atomic so that a woken waiter sees a destroy.
  std::atomic<bool> active{true};
  // Written only under mutex. The sequence number of the front entry, or the next sequence number
  // while the queue is empty: a filtered waiter starts just before it, so every packet already
  // queued is offered once and only later packets after that.
  std::atomic<int64_t> windowStart{0};
  std::atomic<int64_t> nextSequence{0};

  // Caller holds mutex.
  void syncWindow() { windowStart = entries.empty() ? nextSequence.load() : entries.front().sequence; }
  void eraseAndSyncWindow(std::deque<SerialPacket>::iterator entry) {
    entries.erase(entry);
    syncWindow();
  }
  void clearAndSyncWindow() {
    entries.clear();
    syncWindow();
  }
};

// Number to queue. A caller takes its own shared reference under the dictionary mutex and works
// under the queue's mutex only after releasing it, so the two are never held together and a queue
// outlives every thread still using it after it left the dictionary.
struct FifoDictionary {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::shared_ptr<packetFifo>> queues;  // guarded by mutex
};

// Never destroyed: link threads may still use their queues while the process exits.
FifoDictionary& gpPacketFifoDictionary() {
  alignas(FifoDictionary) static unsigned char storage[sizeof(FifoDictionary)];
  static FifoDictionary* dictionary = std::construct_at(reinterpret_cast<FifoDictionary*>(storage));
  return *dictionary;
}

// Next queue number; starts at 1 and skips 0 when it wraps, so numbers are never reused in a run.
std::atomic<uint64_t> gpSequentialId{1};

std::shared_ptr<packetFifo> lookup(uint64_t number) {
  if (number == 0) return nullptr;
  FifoDictionary& dictionary = gpPacketFifoDictionary();
  std::lock_guard<std::mutex> lock(dictionary.mutex);
  auto found = dictionary.queues.find(number);
  return found == dictionary.queues.end() ? nullptr : found->second;
}

// The deadline for a wait of timeoutMs from now; none when it lies beyond what the clock can
// represent (the wait is then unbounded rather than overflowing into the past).
std::optional<Clock::time_point> deadlineAfter(uint64_t timeoutMs) {
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (timeoutMs >= static_cast<uint64_t>(room)) return std::nullopt;
  return now + std::chrono::milliseconds(timeoutMs);
}

template <typename Predicate>
bool waitFor(packetFifo& queue, std::unique_lock<std::mutex>& lock, const std::optional<Clock::time_point>& deadline,
             Predicate ready) {
  if (!deadline) {
    queue.wake.wait(lock, ready);
    return true;
  }
  return queue.wake.wait_until(lock, *deadline, ready);
}

// Hands the entry's packet to the caller and erases the entry. The entry's packet is the copy
// made when it was put and nobody else holds it, so it goes out as the caller's fresh copy.
// Caller holds the queue's mutex.
aPacket* take(packetFifo& queue, std::deque<SerialPacket>::iterator entry) {
  aPacket* packet = entry->packet.release();
  queue.eraseAndSyncWindow(entry);
  return packet;
}

}  // namespace

extern "C" {

uint64_t aPacketFifo_Create(void) {
  try {
    auto queue = std::make_shared<packetFifo>();
    FifoDictionary& dictionary = gpPacketFifoDictionary();
    std::lock_guard<std::mutex> lock(dictionary.mutex);
    uint64_t number = gpSequentialId.fetch_add(1);
    if (number == 0) number = gpSequentialId.fetch_add(1);
    dictionary.queues.emplace(number, std::move(queue));
    return number;
  } catch (...) {
    return 0;
  }
}

aErr aPacketFifo_Destroy(uint64_t* number) {
  if (number == nullptr) return aErrParam;
  try {
    std::shared_ptr<packetFifo> queue;
    {
      FifoDictionary& dictionary = gpPacketFifoDictionary();
      std::lock_guard<std::mutex> lock(dictionary.mutex);
      auto found = dictionary.queues.find(*number);
      if (*number == 0 || found == dictionary.queues.end()) return aErrNotFound;
      queue = std::move(found->second);
      dictionary.queues.erase(found);
    }
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      queue->clearAndSyncWindow();
      queue->active = false;
    }
    queue->wake.notify_all();
    *number = 0;
    return aErrNone;
  } catch (...) {
    return aErrUnknown;
  }
}

uint64_t aPacketFifo_GetLength(uint64_t number) {
  std::shared_ptr<packetFifo> queue = lookup(number);
  if (!queue) return 0;
  std::lock_guard<std::mutex> lock(queue->mutex);
  return queue->entries.size();
}

aErr aPacketFifo_Put(uint64_t number, const aPacket* packet) {
  if (!aVALIDPACKET(packet)) return aErrParam;
  std::shared_ptr<packetFifo> queue = lookup(number);
  if (!queue) return aErrParam;

  std::unique_lock<std::mutex> lock(queue->mutex);
  // A put that raced with destroy must not leave a packet in a queue nobody can reach.
  if (!queue->active) return aErrParam;
  const int64_t sequence = queue->nextSequence.fetch_add(1);
  PacketPtr copy(aPacket_Copy(packet));
  if (!copy) return aErrParam;
  try {
    queue->entries.push_back(SerialPacket{sequence, std::move(copy)});
  } catch (const std::bad_alloc&) {
    queue->syncWindow();
    return aErrResource;
  }
  if (queue->entries.size() > aPACKETFIFO_CAPACITY) {
    // Kept on purpose: an overflowing queue is emptied whole, the new packet included, so a
    // reader that fell behind resumes with current traffic instead of a stale backlog.
    queue->clearAndSyncWindow();
    return aErrNone;
  }
  queue->syncWindow();
  lock.unlock();
  queue->wake.notify_all();
  return aErrNone;
}

aPacket* aPacketFifo_Get(uint64_t number) {
  std::shared_ptr<packetFifo> queue = lookup(number);
  if (!queue) return nullptr;
  std::lock_guard<std::mutex> lock(queue->mutex);
  if (queue->entries.empty()) return nullptr;
  return take(*queue, queue->entries.begin());
}

aPacket* aPacketFifo_Await(uint64_t number, uint64_t timeoutMs) {
  const std::optional<Clock::time_point> deadline = deadlineAfter(timeoutMs);
  std::shared_ptr<packetFifo> queue = lookup(number);
  if (!queue) return nullptr;
  std::unique_lock<std::mutex> lock(queue->mutex);
  try {
    waitFor(*queue, lock, deadline, [&] { return !queue->entries.empty() || !queue->active; });
  } catch (...) {
    return nullptr;
  }
  if (!queue->active || queue->entries.empty()) return nullptr;
  return take(*queue, queue->entries.begin());
}

aPacket* aPacketFifo_GetFirst(uint64_t number, aPacketFilter filter, const void* reference) {
  if (filter == nullptr) return nullptr;
  std::shared_ptr<packetFifo> queue = lookup(number);
  if (!queue) return nullptr;
  std::lock_guard<std::mutex> lock(queue->mutex);
  for (auto entry = queue->entries.begin(); entry != queue->entries.end(); ++entry) {
    if (filter(entry->packet.get(), reference) != 0) return take(*queue, entry);
  }
  return nullptr;
}

aPacket* aPacketFifo_AwaitFirst(uint64_t number, aPacketFilter filter, const void* reference, uint64_t timeoutMs) {
  if (filter == nullptr) return nullptr;
  const std::optional<Clock::time_point> deadline = deadlineAfter(timeoutMs);
  std::shared_ptr<packetFifo> queue = lookup(number);
  if (!queue) return nullptr;

  std::unique_lock<std::mutex> lock(queue->mutex);
  // Entries up to lastSeen have been offered to the filter already in this call. Sequence numbers
  // only grow, so whatever a wake-up brings (new packets, or fewer after another reader took
  // some) only entries past lastSeen are offered.
  int64_t lastSeen = queue->windowStart - 1;
  auto accepted = queue->entries.end();
  auto scan = [&] {
    for (auto entry = queue->entries.begin(); entry != queue->entries.end(); ++entry) {
      if (entry->sequence - lastSeen <= 0) continue;
      lastSeen = entry->sequence;
      if (filter(entry->packet.get(), reference) != 0) {
        accepted = entry;
        return true;
      }
    }
    return false;
  };
  bool found = false;
  try {
    waitFor(*queue, lock, deadline, [&] {
      found = scan();
      return found || !queue->active;
    });
  } catch (...) {
    return nullptr;
  }
  // The accepted iterator comes from the last scan, made with the mutex held ever since.
  if (!found || !queue->active) return nullptr;
  return take(*queue, accepted);
}

uint64_t aPacketFifo_DrainPackets(uint64_t number, aPacketFilter filter, const void* reference) {
  if (filter == nullptr) return 0;
  std::shared_ptr<packetFifo> queue = lookup(number);
  if (!queue) return 0;
  std::lock_guard<std::mutex> lock(queue->mutex);
  const size_t removed = std::erase_if(
      queue->entries, [&](const SerialPacket& entry) { return filter(entry.packet.get(), reference) != 0; });
  queue->syncWindow();
  return removed;
}

}  // extern "C"
