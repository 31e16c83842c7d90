/*
 * Exercises the numbered packet queues of aPacketFifo from one or several threads. A test gets a
 * queue number from aPacketFifo_Create, puts packets built by Make, and takes them back with the
 * plain, waiting, filtered or draining calls. Packet and Queue release what a test holds even when
 * an assertion ends it early. TagFilter goes in as the filter's reference pointer, so a test can
 * count the queue's calls into it and can wait until a waiter in another thread has been offered a
 * given number of packets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "devlib/common/aPacketFifo.h"

namespace {

struct PacketDeleter {
  // aPacket_Destroy takes a handle and clears it; clearing the deleter's own copy of the pointer
  // does not matter, since unique_ptr drops its pointer anyway.
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using Packet = std::unique_ptr<aPacket, PacketDeleter>;

// A packet from address 2 whose two data bytes carry a tag and a value.
Packet Make(uint8_t tag, uint8_t value = 0) {
  const uint8_t data[] = {tag, value};
  // If creation fails, Packet holds null and the deleter is never called.
  return Packet(aPacket_CreateWithData(0x02, 2, data));
}

aErr Put(uint64_t queue, uint8_t tag, uint8_t value = 0) {
  // The temporary Packet is destroyed at the end of this statement, so Put depends on the queue
  // keeping its own copy, as KeepsOrderAndCopiesPackets checks.
  return aPacketFifo_Put(queue, Make(tag, value).get());
}

// Owns a queue number for the length of a test.
struct Queue {
  uint64_t number = aPacketFifo_Create();
  ~Queue() {
    // Zero names no queue, so a failed create is not destroyed; a successful aPacketFifo_Destroy
    // sets the number to zero.
    if (number != 0) aPacketFifo_Destroy(&number);
  }
};

// Accepts packets whose tag equals the reference's, counts every call and lets a test wait until
// the filter has been called a number of times.
struct TagFilter {
  explicit TagFilter(uint8_t accepted) : tag(accepted) {}
  uint8_t tag;
  // The members are mutable because Call receives the filter only through a const reference
  // pointer.
  mutable std::mutex mutex;
  mutable std::condition_variable called;
  mutable int calls = 0;

  static uint8_t Call(const aPacket* packet, const void* reference) {
    const auto* self = static_cast<const TagFilter*>(reference);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->calls;
    }
    // Notifying after the lock is released lets a woken WaitForCalls take the mutex at once.
    self->called.notify_all();
    // Returns 1 to accept and 0 to reject; the tag is the packet's first data byte, where Make
    // places it.
    return packet->data[0] == self->tag ? 1 : 0;
  }
  void WaitForCalls(int count) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The 30 s bound turns a waiter that never calls the filter into a failure instead of a hang;
    // a failed assertion returns only from WaitForCalls.
    ASSERT_TRUE(called.wait_for(lock, std::chrono::seconds(30), [&] { return calls >= count; }))
        << "filter called " << calls << " times, waiting for " << count;
  }
  int Calls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

uint8_t AcceptAll(const aPacket*, const void*) {
  return 1;
}

TEST(PacketFifo, NumbersAreNonZeroAndNeverReused) {
  uint64_t first = aPacketFifo_Create();
  uint64_t second = aPacketFifo_Create();
  ASSERT_NE(first, 0u);
  // Numbers grow with each create, and a destroyed number is not handed out again, so a stale
  // number cannot reach a newer queue.
  ASSERT_GT(second, first);
  const uint64_t destroyed = first;
  ASSERT_EQ(aPacketFifo_Destroy(&first), aErrNone);
  EXPECT_EQ(first, 0u);
  uint64_t third = aPacketFifo_Create();
  EXPECT_GT(third, second);
  EXPECT_NE(third, destroyed);
  aPacketFifo_Destroy(&second);
  aPacketFifo_Destroy(&third);
}

TEST(PacketFifo, NumbersThatNameNoQueueGiveEmptyResults) {
  uint64_t gone = aPacketFifo_Create();
  const uint64_t stale = gone;
  ASSERT_EQ(aPacketFifo_Destroy(&gone), aErrNone);
  Packet packet = Make(1);
  for (uint64_t number : {stale, uint64_t{0}}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(aPacketFifo_Put(number, packet.get()), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(number), 0u);
    EXPECT_EQ(aPacketFifo_Get(number), nullptr);
    EXPECT_EQ(aPacketFifo_Await(number, 0), nullptr);
    EXPECT_EQ(aPacketFifo_GetFirst(number, AcceptAll, nullptr), nullptr);
    EXPECT_EQ(aPacketFifo_AwaitFirst(number, AcceptAll, nullptr, 0), nullptr);
    EXPECT_EQ(aPacketFifo_DrainPackets(number, AcceptAll, nullptr), 0u);
    uint64_t copy = number;
    // For a number with no queue, Destroy reports aErrNotFound and leaves the caller's number as
    // it was, unlike the success case, which zeroes it.
    EXPECT_EQ(aPacketFifo_Destroy(&copy), aErrNotFound);
    EXPECT_EQ(copy, number);
  }
  EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
}

TEST(PacketFifo, KeepsOrderAndCopiesPackets) {
  Queue q;
  Packet mine = Make(1, 10);
  ASSERT_EQ(aPacketFifo_Put(q.number, mine.get()), aErrNone);
  // Changing the caller's packet after Put must not reach the queue: below, the first packet still
  // reads 10, not 99.
  mine->data[1] = 99;  // the queue holds its own copy
  mine.reset();
  ASSERT_EQ(Put(q.number, 2, 20), aErrNone);
  ASSERT_EQ(Put(q.number, 3, 30), aErrNone);
  EXPECT_EQ(aPacketFifo_GetLength(q.number), 3u);

  aPacket forged{};
  // A value-initialized aPacket was not made by the packet API, so Put refuses it, as it refuses
  // null.
  EXPECT_EQ(aPacketFifo_Put(q.number, &forged), aErrParam);
  EXPECT_EQ(aPacketFifo_Put(q.number, nullptr), aErrParam);

  for (uint8_t tag = 1; tag <= 3; ++tag) {
    Packet out(aPacketFifo_Get(q.number));
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(aPacket_IsComplete(out.get()));
    EXPECT_EQ(out->data[0], tag);
    EXPECT_EQ(out->data[1], tag * 10);
  }
  EXPECT_EQ(aPacketFifo_Get(q.number), nullptr);
  EXPECT_EQ(aPacketFifo_GetLength(q.number), 0u);
}

TEST(PacketFifo, OverflowEmptiesTheWholeQueue) {
  Queue q;
  for (int i = 0; i < aPACKETFIFO_CAPACITY; ++i) ASSERT_EQ(Put(q.number, 1, static_cast<uint8_t>(i)), aErrNone);
  EXPECT_EQ(aPacketFifo_GetLength(q.number), 1000u);
  // One put past aPACKETFIFO_CAPACITY (1000) still reports success, but it empties the queue, the
  // new packet included, so the length drops to 0.
  EXPECT_EQ(Put(q.number, 2), aErrNone);
  EXPECT_EQ(aPacketFifo_GetLength(q.number), 0u);
  EXPECT_EQ(aPacketFifo_Get(q.number), nullptr);

  // The queue keeps working after an overflow, and a filtered wait sees only what comes next.
  ASSERT_EQ(Put(q.number, 3), aErrNone);
  TagFilter filter{3};
  Packet out(aPacketFifo_AwaitFirst(q.number, TagFilter::Call, &filter, 0));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->data[0], 3);
  // A single filter call shows that only the packet put after the overflow was offered.
  EXPECT_EQ(filter.Calls(), 1);
}

TEST(PacketFifo, AwaitWithZeroTimeout) {
  Queue q;
  // A zero timeout returns at once: null on an empty queue, the front packet otherwise.
  EXPECT_EQ(aPacketFifo_Await(q.number, 0), nullptr);
  Put(q.number, 1);
  Put(q.number, 2);
  Packet out(aPacketFifo_Await(q.number, 0));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->data[0], 1);
}

TEST(PacketFifo, AwaitGetsAPacketPutByAnotherThread) {
  // UINT64_MAX stands for "as long as it takes": the deadline must not overflow into the past.
  for (uint64_t timeout : {uint64_t{30000}, UINT64_MAX}) {
    SCOPED_TRACE(timeout);
    Queue q;
    std::thread producer([&] {
      // The 20 ms delay makes it likely that Await is already blocked when the packet arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Put(q.number, 7);
    });
    Packet out(aPacketFifo_Await(q.number, timeout));
    producer.join();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->data[0], 7);
  }
}

TEST(PacketFifo, AwaitTimesOut) {
  Queue q;
  TagFilter filter{9};
  Put(q.number, 1);
  const auto start = std::chrono::steady_clock::now();
  // Queue() is a fresh, empty queue that lives until the end of this statement; the filtered wait
  // on q rejects its one packet and leaves it queued.
  EXPECT_EQ(aPacketFifo_Await(Queue().number, 30), nullptr);
  EXPECT_EQ(aPacketFifo_AwaitFirst(q.number, TagFilter::Call, &filter, 30), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(aPacketFifo_GetLength(q.number), 1u);
}

TEST(PacketFifo, GetFirstTakesTheOldestAcceptedPacket) {
  Queue q;
  for (uint8_t tag : {1, 5, 2, 5, 3})
    Put(q.number, tag, tag == 5 ? static_cast<uint8_t>(aPacketFifo_GetLength(q.number)) : 0);
  TagFilter filter{5};
  Packet out(aPacketFifo_GetFirst(q.number, TagFilter::Call, &filter));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->data[1], 1);  // the first 5, put as the second packet
  // Two calls, for tags 1 and 5: the search stops at the first accepted packet.
  EXPECT_EQ(filter.Calls(), 2);
  // With no filter nothing is taken, and the four remaining packets keep their order.
  EXPECT_EQ(aPacketFifo_GetFirst(q.number, nullptr, nullptr), nullptr);
  std::vector<uint8_t> left;
  while (Packet p{aPacketFifo_Get(q.number)}) left.push_back(p->data[0]);
  EXPECT_EQ(left, (std::vector<uint8_t>{1, 2, 5, 3}));
}

TEST(PacketFifo, AwaitFirstOffersEachPacketOnce) {
  Queue q;
  for (int i = 0; i < 3; ++i) Put(q.number, 1);
  TagFilter filter{9};
  Packet out;
  std::thread waiter([&] { out.reset(aPacketFifo_AwaitFirst(q.number, TagFilter::Call, &filter, 30000)); });

  // Three calls mean the waiter has been offered all three queued packets and rejected them.
  filter.WaitForCalls(3);
  // Another reader taking a packet does not make the waiter look again at the ones it has seen.
  Packet taken(aPacketFifo_Get(q.number));
  ASSERT_NE(taken, nullptr);
  Put(q.number, 1);
  // Only the new packet is offered, not the two older ones still queued, so the count moves to 4,
  // not 6.
  filter.WaitForCalls(4);
  Put(q.number, 1);
  filter.WaitForCalls(5);
  Put(q.number, 9, 42);
  waiter.join();

  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->data[1], 42);
  // 6 calls are the 3 initial packets plus 3 later puts, the last one accepted; 4 packets remain:
  // 2 initial ones and 2 later rejected ones.
  EXPECT_EQ(filter.Calls(), 6);
  EXPECT_EQ(aPacketFifo_GetLength(q.number), 4u);
}

TEST(PacketFifo, DrainRemovesAcceptedPacketsAndKeepsOrder) {
  Queue q;
  for (uint8_t tag : {1, 2, 1, 3, 1}) Put(q.number, tag);
  TagFilter ones{1};
  EXPECT_EQ(aPacketFifo_DrainPackets(q.number, TagFilter::Call, &ones), 3u);
  // The filter sees each of the 5 packets once; the 3 tag-1 packets are removed, and 2 and 3
  // remain in order.
  EXPECT_EQ(ones.Calls(), 5);
  EXPECT_EQ(aPacketFifo_DrainPackets(q.number, nullptr, nullptr), 0u);

  // The window follows the new front: a filtered wait still sees the remaining packets.
  TagFilter threes{3};
  Packet three(aPacketFifo_AwaitFirst(q.number, TagFilter::Call, &threes, 0));
  ASSERT_NE(three, nullptr);
  // Two calls, tag 2 rejected and tag 3 accepted, show that the filtered wait starts at the new
  // front after the drain.
  EXPECT_EQ(threes.Calls(), 2);
  EXPECT_EQ(aPacketFifo_DrainPackets(q.number, AcceptAll, nullptr), 1u);
  EXPECT_EQ(aPacketFifo_GetLength(q.number), 0u);
}

TEST(PacketFifo, DestroyWakesEveryWaiter) {
  uint64_t number = aPacketFifo_Create();
  ASSERT_NE(number, 0u);
  Put(number, 1);  // rejected by the filtered waiters; its first offer shows they are waiting

  constexpr int kFiltered = 3;
  std::vector<std::unique_ptr<TagFilter>> filters;
  for (int i = 0; i < kFiltered; ++i) filters.push_back(std::make_unique<TagFilter>(9));
  std::atomic<int> nulls{0};
  std::vector<std::thread> waiters;
  // Waiters get a copy of the number because Destroy zeroes number.
  const uint64_t copy = number;
  for (int i = 0; i < kFiltered; ++i) {
    waiters.emplace_back([&, i, copy] {
      Packet p(aPacketFifo_AwaitFirst(copy, TagFilter::Call, filters[i].get(), 60000));
      if (p == nullptr) ++nulls;
    });
  }
  // The plain waiter waits on an empty queue and has no hook to show that it is waiting; it
  // returns null either way.
  uint64_t empty = aPacketFifo_Create();
  ASSERT_NE(empty, 0u);
  const uint64_t emptyCopy = empty;
  waiters.emplace_back([&, emptyCopy] {
    Packet p(aPacketFifo_Await(emptyCopy, 60000));
    if (p == nullptr) ++nulls;
  });
  // Each filtered waiter's first call, on the tag-1 packet, shows that it is inside
  // aPacketFifo_AwaitFirst; the sleep gives the plain waiter time to block as well.
  for (const auto& filter : filters) filter->WaitForCalls(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Woken by the destroy, not by their deadline: this completes long before 60 s.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(aPacketFifo_Destroy(&number), aErrNone);
  ASSERT_EQ(aPacketFifo_Destroy(&empty), aErrNone);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // All four waiters, three filtered and one plain, return null.
  EXPECT_EQ(nulls.load(), kFiltered + 1);
  EXPECT_EQ(number, 0u);
}

TEST(PacketFifo, ConcurrentProducersAndConsumers) {
  // 800 packets stay below the overflow bound however far the consumers fall behind.
  constexpr int kProducers = 2;
  constexpr int kPerProducer = 400;
  Queue q;
  std::mutex seenMutex;
  std::set<int> seen;
  std::atomic<int> received{0};
  auto consume = [&](bool filtered) {
    while (received.load() < kProducers * kPerProducer) {
      // The 20 ms timeout lets each consumer recheck the shared count and stop once all 800
      // packets have arrived.
      Packet p(filtered ? aPacketFifo_AwaitFirst(q.number, AcceptAll, nullptr, 20) : aPacketFifo_Await(q.number, 20));
      if (!p) continue;
      std::lock_guard<std::mutex> lock(seenMutex);
      // A packet's two bytes form its key, for example producer 1, packet 300 puts {3, 44}, key
      // 812; a failed insert would mean the same packet was delivered twice.
      EXPECT_TRUE(seen.insert(p->data[0] * 256 + p->data[1]).second);
      ++received;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(consume, false);
  threads.emplace_back(consume, true);
  for (int producer = 0; producer < kProducers; ++producer) {
    threads.emplace_back([&, producer] {
      for (int i = 0; i < kPerProducer; ++i) {
        // data[0] is producer * 2 + i / 256, so producer 0 uses 0 and 1 and producer 1 uses 2 and
        // 3, and no two packets share both bytes.
        const uint8_t data[] = {static_cast<uint8_t>(producer * 2 + i / 256), static_cast<uint8_t>(i % 256)};
        Packet p(aPacket_CreateWithData(0x02, 2, data));
        EXPECT_EQ(aPacketFifo_Put(q.number, p.get()), aErrNone);
        // Occasional length reads run alongside the puts and gets of the other threads.
        if (i % 50 == 0) aPacketFifo_GetLength(q.number);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer));
  EXPECT_EQ(aPacketFifo_GetLength(q.number), 0u);
}

}  // namespace
