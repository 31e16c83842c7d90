// Streams: stream keys and packet classification, the single-producer single-consumer queue, and
// the whole stream path against the vdev program over TCP loopback (callbacks on the worker, fresh
// and stale values, masks, a full queue, disabling) and against a scripted device (malformed
// samples, packets after the filter is gone). Also the packet log file.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devlib/EntityClass.h"
#include "devlib/Link.h"
#include "devlib/LocklessQueue.h"
#include "devlib/Module.h"
#include "devlib/PacketHelpers.h"
#include "devlib/common/aLink.h"
#include "devlib/common/aLinkRegistry.h"
#include "tests/devlib/object/ObjectTestSupport.h"
#include "tests/devlib/object/ScriptedDevice.h"
#include "tests/devlib/object/VdevModuleTest.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace objecttest {
namespace {

using Halvorix::Corvantis::EntityClass;
using Halvorix::Corvantis::Link;
using Halvorix::Corvantis::LocklessQueue_SPSC;
using Halvorix::Corvantis::Module;
using Halvorix::Corvantis::PacketPtr;
using vdevtest::VdevProcess;

// Every wait in these tests is bounded by this limit, so a sample that never arrives fails the
// test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(10);

// Sample data: command, option, index | 0x40, type, [subindex,] time stamp, value, sequence byte.
Bytes Sample(uint8_t cmd, uint8_t option, uint8_t index, uint8_t type, Bytes value, int subindex = -1,
             uint64_t stamp = 0x0102030405060708) {
  // Setting 0x40 in the index byte is what makes a packet a stream packet. The "no stream flag"
  // case below keeps the same bytes with index 0x01 and is not classified as one. Example:
  // Sample(18, 5, 1, 1, {0x7A}) is 18, 5, 0x41, 1, then the eight stamp bytes, then 0x7A and 0,
  // which is 14 bytes in all.
  Bytes data = {cmd, option, static_cast<uint8_t>(index | 0x40), type};
  if (subindex >= 0) data.push_back(static_cast<uint8_t>(subindex));
  // The stamp goes most significant byte first. The default 0x0102030405060708 becomes 01 02 03 04
  // 05 06 07 08, which is the value the decode test expects back.
  for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(stamp >> shift));
  data.insert(data.end(), value.begin(), value.end());
  data.push_back(0);
  return data;
}

PacketPtr MakePacket(uint8_t address, const Bytes& data) {
  // The packet takes its data length as a single byte, and address becomes the module address of
  // the packet.
  return PacketPtr(aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data()));
}

TEST(StreamKeys, FieldsRoundTripAndTimestampSplits) {
  // The packing puts the last argument (0x07) in the top byte and the first (0x06) below it. The
  // rest follow in descending bytes, so 0x01 lands in the lowest byte.
  const uint64_t key = Link::createStreamKey(0x06, 0x12, 0x05, 0x01, 0x07);
  EXPECT_EQ(key, 0x0706120501u);
  const uint8_t expected[5] = {0x06, 0x12, 0x05, 0x01, 0x07};
  // The loop indexes expected by element, so it relies on the elements being numbered 0 to 4 from
  // MODULE to SUBINDEX.
  for (uint8_t element = Link::MODULE; element <= Link::SUBINDEX; ++element) {
    EXPECT_EQ(Link::getStreamKeyElement(key, element), expected[element]) << int(element);
  }
  // An element number past SUBINDEX reads as 0 rather than failing.
  EXPECT_EQ(Link::getStreamKeyElement(key, 5), 0);
  uint32_t high = 0, low = 0;
  Link::getTimestampParts(0x1122334455667788, &high, &low);
  EXPECT_EQ(high, 0x11223344u);
  EXPECT_EQ(low, 0x55667788u);
}

TEST(StreamPackets, ClassifiesAndDecodes) {
  // stream and sample are the expected answers of isStreamPacket and isStreamSample. type comes
  // from getStreamPacketType, decode is the result of getStreamSample, and value and subindex are
  // checked only when decode is aErrNone.
  struct Case {
    const char* what;
    Bytes data;
    bool stream, sample;
    Link::STREAM_PACKET type;
    aErr decode;
    uint32_t value;
    uint8_t subindex;
  };
  const Case cases[] = {
      {"u8", Sample(18, 5, 1, 1, {0x7A}), true, true, Link::U8, aErrNone, 0x7A, 0},
      {"u16", Sample(18, 5, 1, 2, {0x12, 0x34}), true, true, Link::U16, aErrNone, 0x1234, 0},
      {"u32", Sample(18, 5, 1, 3, {0xA1, 0xB2, 0xC3, 0xD4}), true, true, Link::U32, aErrNone, 0xA1B2C3D4, 0},
      {"u8 subindex", Sample(18, 5, 1, 5, {0x7A}, 3), true, true, Link::U8_SUBINDEX, aErrNone, 0x7A, 3},
      {"u16 subindex", Sample(18, 5, 1, 6, {0x12, 0x34}, 4), true, true, Link::U16_SUBINDEX, aErrNone, 0x1234, 4},
      {"u32 subindex", Sample(18, 5, 1, 7, {1, 2, 3, 4}, 9), true, true, Link::U32_SUBINDEX, aErrNone, 0x01020304, 9},
      {"u8 one byte long", Sample(18, 5, 1, 1, {0x7A, 0x00}), true, false, Link::U8, aErrPacket, 0, 0},
      {"u32 short", Sample(18, 5, 1, 3, {0xA1, 0xB2}), true, false, Link::U32, aErrPacket, 0, 0},
      {"bytes transfer", {18, 5, 0x41, 2, 9, 9, 0x83}, true, false, Link::BYTES, aErrSize, 0, 0},
      {"type 0", Sample(18, 5, 1, 0, {0x7A}), true, false, Link::NOT_STREAM, aErrUnknown, 0, 0},
      {"type 9", Sample(18, 5, 1, 9, {0x7A}), true, false, static_cast<Link::STREAM_PACKET>(9), aErrUnknown, 0, 0},
      {"no stream flag",
       {18, 5, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0},
       false,
       false,
       Link::NOT_STREAM,
       aErrPacket,
       0,
       0},
      {"a get reply",
       {18, 0x45, 0x41, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0},
       false,
       false,
       Link::NOT_STREAM,
       aErrPacket,
       0,
       0},
      {"four bytes", {18, 5, 0x41, 1}, false, false, Link::NOT_STREAM, aErrPacket, 0, 0},
      {"slot command", Sample(4, 5, 1, 1, {0x7A}), false, false, Link::NOT_STREAM, aErrPacket, 0, 0},
  };
  for (const Case& c : cases) {
    // Address 6 matches the module the stream keys use throughout these tests.
    PacketPtr packet = MakePacket(6, c.data);
    ASSERT_NE(packet, nullptr) << c.what;
    EXPECT_EQ(Link::isStreamPacket(packet.get()), c.stream) << c.what;
    EXPECT_EQ(Link::isStreamSample(packet.get()), c.sample) << c.what;
    // type starts as U8 so the check shows the call overwrote it. Non-stream packets must come
    // back as NOT_STREAM, not keep the old value.
    Link::STREAM_PACKET type = Link::U8;
    EXPECT_EQ(Link::getStreamPacketType(packet.get(), &type), c.stream ? aErrNone : aErrPacket) << c.what;
    EXPECT_EQ(type, c.type) << c.what;
    uint64_t stamp = 0;
    // These sentinel values expose writes. In particular, the subindex of a type without one must
    // come back as 0, not stay 0xFF.
    uint32_t value = 0xFFFFFFFF;
    uint8_t subindex = 0xFF;
    EXPECT_EQ(Link::getStreamSample(packet.get(), &stamp, &value, &subindex), c.decode) << c.what;
    if (c.decode == aErrNone) {
      EXPECT_EQ(stamp, 0x0102030405060708u) << c.what;
      EXPECT_EQ(value, c.value) << c.what;
      EXPECT_EQ(subindex, c.subindex) << c.what;
      // Every output pointer may be null, and the call still validates the packet.
      EXPECT_EQ(Link::getStreamSample(packet.get(), nullptr, nullptr, nullptr), aErrNone) << c.what;
    }
  }
  // A null packet is simply not a stream packet.
  EXPECT_FALSE(Link::isStreamPacket(nullptr));
  EXPECT_TRUE(Link::isSubindexType(Link::U8_SUBINDEX));
  EXPECT_FALSE(Link::isSubindexType(Link::U32));
}

TEST(LocklessQueue, HoldsOneLessThanItsSlotsInOrderAcrossTheWrap) {
  // With 500 slots the queue holds 499: one slot stays empty so that a full queue can be told
  // apart from an empty one.
  LocklessQueue_SPSC<int, 500> queue;
  int item = 0;
  // Each round pushes 499 items and pops 499, so the second round starts its indices near the end
  // of the slot array and has to wrap.
  for (int round = 0; round < 3; ++round) {  // the indices wrap in the second round
    for (int i = 0; i < 499; ++i) ASSERT_TRUE(queue.push(round * 1000 + i));
    // The 500th push is refused and must not overwrite anything.
    EXPECT_FALSE(queue.push(-1));
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(queue.pop(&item));
      EXPECT_EQ(item, round * 1000 + i);
    }
    // The remaining 199 pops drain the round. The last item must be the 499th pushed, and a
    // further pop reports empty.
    for (int i = 300; i < 499; ++i) ASSERT_TRUE(queue.pop(&item));
    EXPECT_EQ(item, round * 1000 + 498);
    EXPECT_FALSE(queue.pop(&item));
  }
}

TEST(LocklessQueue, OneProducerOneConsumerLoseNothing) {
  // A 16-slot queue under 200000 items keeps both sides hitting full and empty constantly. The
  // check in order on the consumer proves no item is lost, duplicated or reordered.
  LocklessQueue_SPSC<uint32_t, 16> queue;
  constexpr uint32_t kItems = 200000;
  std::thread producer([&] {
    for (uint32_t i = 0; i < kItems;) {
      // A refused push is retried with the same value, because i only advances once the item is
      // in.
      if (queue.push(i)) ++i;
    }
  });
  uint32_t expected = 0;
  uint32_t item = 0;
  while (expected < kItems) {
    if (queue.pop(&item)) {
      ASSERT_EQ(item, expected);
      ++expected;
    }
  }
  producer.join();
  EXPECT_FALSE(queue.pop(&item));
}

// What the callbacks saw, waited on by the test.
struct Seen {
  // Guards every field below. The callback runs on the link's worker while the test reads from its
  // own thread.
  std::mutex mutex;
  std::condition_variable changed;
  // The raw data bytes of each packet the callback received, in arrival order.
  std::vector<Bytes> packets;
  // The ids of the threads the callback ran on, which the tests use to show all callbacks share
  // one worker that is not the test thread.
  std::set<std::thread::id> threads;
  // The first callback waits for release while blocked is true.
  bool blocked = false;
  bool inFirst = false;

  static uint8_t Callback(const aPacket* packet, void* user) {
    auto* seen = static_cast<Seen*>(user);
    // The wait below releases this mutex, so WaitFor, Count and Release on the test thread can
    // proceed while the worker is held.
    std::unique_lock<std::mutex> lock(seen->mutex);
    seen->packets.emplace_back(packet->data, packet->data + packet->dataSize);
    seen->threads.insert(std::this_thread::get_id());
    seen->inFirst = true;
    seen->changed.notify_all();
    // Each call waits here while blocked is true, bounded by kWait, which keeps the worker from
    // taking further items off its queue.
    seen->changed.wait_for(lock, kWait, [&] { return !seen->blocked; });
    return 0;
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // It returns false on timeout, which the tests turn into an assertion failure.
    return changed.wait_for(lock, kWait, [&] { return packets.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets.size();
  }
  // Clearing blocked under the lock and notifying wakes a callback parked in its wait.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    blocked = false;
    changed.notify_all();
  }
};

size_t ThreadCount() {
  size_t count = 0;
  // Each entry of /proc/self/task is one thread of this process, so the count shows a stream
  // worker starting or being joined.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// An echo exchange: every packet the device sent before its answer has passed the link's filter.
void EchoRoundTrip(Link& link) {
  const uint8_t bytes[] = {0xE1, 0xE2};
  // Command 23 with two bytes goes to module 6, and the device answers with the same bytes.
  ASSERT_EQ(link.sendPacket(6, 23, sizeof bytes, bytes), aErrNone);
  const uint8_t match[] = {23, 0xE1, 0xE2};
  // On entry, length is how many leading bytes of match the reply must start with (3 here). On
  // return it holds the reply length.
  uint8_t length = sizeof match;
  uint8_t buffer[aPACKET_MAX_DATA];
  ASSERT_EQ(link.receivePacket(6, match, &length, buffer), aErrNone);
}

class StreamsOnVdev : public VdevModuleTest {
 protected:
  void TearDown() override {
    // The link is disconnected before the device process is stopped, and a non-zero exit prints
    // the device's stderr.
    module_.disconnect();
    if (device_) {
      EXPECT_EQ(device_->Stop(), 0) << device_->stderrText();
    }
  }
};

TEST_F(StreamsOnVdev, CallbacksRunOnTheWorkerAndValuesAreFreshOnce) {
  // Four samples in all, sent at once: two rounds of options 5 and 6 of index 1.
  Start({"--entity", "18:1:5:u8:7A", "--entity", "18:1:6:u16:1234", "--entity", "18:2:7:u32:1", "--stream-ms", "100000",
         "--stream-burst", "2", "--stream-count", "4"});
  Seen seen;
  const size_t threadsBefore = ThreadCount();
  // A module other than the link's 6 is refused, and so is the 0xFF mask in the module position.
  EXPECT_EQ(link_->registerStreamCallback(3, 18, 0xFF, 1, true, Seen::Callback, &seen), aErrParam);
  EXPECT_EQ(link_->registerStreamCallback(0xFF, 18, 0xFF, 1, true, Seen::Callback, &seen), aErrParam);
  // The refused registrations left no key behind.
  EXPECT_TRUE(link_->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());

  uint8_t streaming = 9;
  ASSERT_EQ(link_->isLinkStreaming(6, &streaming), aErrNone);
  EXPECT_EQ(streaming, 0);
  // Every option of index 1 (index 2 is not asked for).
  ASSERT_EQ(link_->registerStreamCallback(6, 18, 0xFF, 1, true, Seen::Callback, &seen), aErrNone);
  // Registering the first callback starts exactly one worker thread.
  EXPECT_EQ(ThreadCount(), threadsBefore + 1);  // one worker
  // The echo after the four callbacks makes sure nothing more from the burst is still in flight
  // before the counts are read.
  ASSERT_TRUE(seen.WaitFor(4));
  EchoRoundTrip(*link_);
  ASSERT_EQ(link_->isLinkStreaming(6, &streaming), aErrNone);
  EXPECT_EQ(streaming, 1);

  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.packets.size(), 4u);
    EXPECT_EQ(seen.threads.size(), 1u);
    // Callbacks never run on the thread that registered them.
    EXPECT_EQ(seen.threads.count(std::this_thread::get_id()), 0u);
    for (const Bytes& data : seen.packets) EXPECT_TRUE(data[1] == 5 || data[1] == 6);
  }
  uint32_t value = 0;
  // The first read after a sample reports it fresh.
  EXPECT_EQ(link_->getStreamValue(6, 18, 5, 1, 0, &value), aErrNone);
  EXPECT_EQ(value, 0x7Au);
  value = 0;
  // Reading again with no new sample gives aErrStreamStale but still writes the last value.
  EXPECT_EQ(link_->getStreamValue(6, 18, 5, 1, 0, &value), aErrStreamStale);
  EXPECT_EQ(value, 0x7Au);
  // Index 2 was never registered, so it has no table entry even though the device has the entity.
  EXPECT_EQ(link_->getStreamValue(6, 18, 7, 2, 0, &value), aErrNotFound);
  // Subindex 1 is a different key from subindex 0.
  EXPECT_EQ(link_->getStreamValue(6, 18, 5, 1, 1, &value), aErrNotFound);

  // A get of a streamed value answers from the table: stale, without asking the device.
  EntityClass entity;
  ASSERT_EQ(entity.init(&module_, 18, 1), aErrNone);
  uint16_t u16 = 0;
  // Option 6 of index 1 is streamed, so the get is answered from the table and behaves like
  // getStreamValue: fresh once, then stale.
  EXPECT_EQ(entity.getUEI16(6, &u16), aErrNone);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(entity.getUEI16(6, &u16), aErrStreamStale);
  EXPECT_EQ(u16, 0x1234);
  EntityClass other;
  ASSERT_EQ(other.init(&module_, 18, 2), aErrNone);
  uint32_t u32 = 0;
  EXPECT_EQ(other.getUEI32(7, &u32), aErrNone);  // not streamed: asked
  EXPECT_EQ(u32, 1u);

  // Status: the two exact streams, not the registrations.
  Link::StreamStatusEntry entries[4] = {};
  size_t count = 9;
  // With the option and subindex masked, the result lists the two exact keys that received
  // samples, ordered with option 5 before 6. The 0xFF registration itself is not listed.
  EXPECT_EQ(link_->getStreamStatus(6, 18, 0xFF, 1, 0xFF, entries, 4, &count), aErrNone);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].key, Link::createStreamKey(6, 18, 5, 1, 0));
  EXPECT_EQ(entries[0].value, 0x7Au);
  EXPECT_EQ(entries[1].key, Link::createStreamKey(6, 18, 6, 1, 0));
  EXPECT_EQ(entries[1].value, 0x1234u);
  // Room for one entry gives aErrSize with count set to the one entry written.
  EXPECT_EQ(link_->getStreamStatus(6, 18, 0xFF, 1, 0xFF, entries, 1, &count), aErrSize);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(link_->getStreamStatus(6, 18, 0xFF, 1, 1, entries, 4, &count), aErrNone);
  EXPECT_EQ(count, 0u);  // no stream with subindex 1
  // A null array or zero capacity is rejected outright.
  EXPECT_EQ(link_->getStreamStatus(6, 18, 0xFF, 1, 0xFF, nullptr, 4, &count), aErrParam);
  EXPECT_EQ(link_->getStreamStatus(6, 18, 0xFF, 1, 0xFF, entries, 0, &count), aErrParam);
  // The entity form reports the streams of its own command and index, the same two.
  EXPECT_EQ(entity.getStreamStatus(entries, 4, &count), aErrNone);
  EXPECT_EQ(count, 2u);

  // Disabling the last registration: table empty, worker gone, device quiet.
  ASSERT_EQ(link_->registerStreamCallback(6, 18, 5, 1, false, nullptr, nullptr), aErrNone);
  EXPECT_EQ(link_->getStreamValue(6, 18, 6, 1, 0, &value), aErrStreamStale);  // the other registration stays
  ASSERT_EQ(link_->registerStreamCallback(6, 18, 0xFF, 1, false, nullptr, nullptr), aErrNone);
  // With the 0xFF registration gone no key remains, and the worker has been joined by the time the
  // call returns.
  EXPECT_TRUE(link_->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
  EXPECT_EQ(ThreadCount(), threadsBefore);
  ASSERT_EQ(link_->isLinkStreaming(6, &streaming), aErrNone);
  EXPECT_EQ(streaming, 0);
  EXPECT_EQ(link_->getStreamValue(6, 18, 5, 1, 0, &value), aErrNotFound);
}

TEST_F(StreamsOnVdev, GenericMasksAndExactRegistrationsEachGetTheirPackets) {
  // One sample per millisecond from each of the three entities keeps all three registrations fed.
  Start({"--entity", "18:1:5:u8:7A", "--entity", "18:1:6:u32:A1B2C3D4", "--entity", "18:2:5:u8:3", "--stream-ms", "1"});
  Seen exact, anyOption, anyIndex;
  ASSERT_EQ(link_->registerStreamCallback(6, 18, 5, 1, true, Seen::Callback, &exact), aErrNone);
  ASSERT_EQ(link_->registerStreamCallback(6, 18, 0xFF, 1, true, Seen::Callback, &anyOption), aErrNone);
  ASSERT_EQ(link_->registerStreamCallback(6, 18, 5, 0xFF, true, Seen::Callback, &anyIndex), aErrNone);
  ASSERT_TRUE(exact.WaitFor(5));
  ASSERT_TRUE(anyOption.WaitFor(10));
  ASSERT_TRUE(anyIndex.WaitFor(10));
  // One disable with option and index masked removes the exact and both masked registrations.
  ASSERT_EQ(link_->enableStream(6, 18, 0xFF, 0xFF, false), aErrNone);  // a disable covering all three
  EXPECT_TRUE(link_->filterActiveStreamKeys(6, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());

  auto options = [](Seen& seen) {
    std::set<std::pair<uint8_t, uint8_t>> found;  // (option, index)
    std::lock_guard<std::mutex> lock(seen.mutex);
    // Byte 1 is the option. The low five bits of byte 2 are the index, which drops the 0x40 stream
    // flag.
    for (const Bytes& data : seen.packets) found.insert({data[1], static_cast<uint8_t>(data[2] & 0x1F)});
    return found;
  };
  using Set = std::set<std::pair<uint8_t, uint8_t>>;
  // Each registration saw only the keys it covers: the exact one only (5, 1), the option mask both
  // options of index 1, and the index mask option 5 of both indexes.
  EXPECT_EQ(options(exact), (Set{{5, 1}}));
  EXPECT_EQ(options(anyOption), (Set{{5, 1}, {6, 1}}));
  EXPECT_EQ(options(anyIndex), (Set{{5, 1}, {5, 2}}));
}

TEST_F(StreamsOnVdev, FullQueueDropsCallbacksButKeepsValues) {
  // 700 samples in one burst while the first callback blocks the worker: at most 499 wait in the
  // queue and one runs, so at least 200 callbacks are dropped (one more for every sample that came
  // before the worker took the first one off the queue). None is lost unaccounted.
  Start({"--entity", "18:1:5:u8:7A", "--stream-ms", "1000", "--stream-burst", "700", "--stream-count", "700"});
  Seen seen;
  // blocked is set before registering, so the very first callback holds the worker from the start.
  seen.blocked = true;
  ASSERT_EQ(link_->registerStreamCallback(6, 18, 5, 1, true, Seen::Callback, &seen), aErrNone);
  ASSERT_TRUE(seen.WaitFor(1));
  // The burst was queued by the device as a whole before its first sample left: after the echo's
  // answer every sample has been through the filter.
  EchoRoundTrip(*link_);
  // The bounds follow from the count: 700 minus 499 queued minus 1 running gives at least 200, and
  // the one callback that ran caps drops at 699.
  const uint64_t dropped = link_->droppedStreamCallbacks();
  EXPECT_GE(dropped, 200u);
  EXPECT_LE(dropped, 699u);
  uint32_t value = 0;
  // Dropping a callback does not skip the table update, so the value is there and fresh.
  EXPECT_EQ(link_->getStreamValue(6, 18, 5, 1, 0, &value), aErrNone);  // the table is still updated
  EXPECT_EQ(value, 0x7Au);
  // Releasing the first callback lets the worker drain the queued samples.
  seen.Release();
  // Every sample not dropped must eventually reach the callback.
  ASSERT_TRUE(seen.WaitFor(700 - dropped));
  EchoRoundTrip(*link_);
  // Every one of the 700 samples was either called back or counted as dropped, never both and
  // never neither.
  EXPECT_EQ(seen.Count() + dropped, 700u);
  // No more than 499 queued plus the one running can have been delivered.
  EXPECT_LE(seen.Count(), 500u);
  // Once the worker drains, no further drops are counted.
  EXPECT_EQ(link_->droppedStreamCallbacks(), dropped);
  ASSERT_EQ(link_->registerStreamCallback(6, 18, 5, 1, false, nullptr, nullptr), aErrNone);
}

TEST_F(StreamsOnVdev, EntityWrappersAndUnboundEntity) {
  Start({"--entity", "18:1:5:u8:7A", "--stream-ms", "1", "--stream-count", "1"});
  EntityClass unbound;
  size_t count = 0;
  Link::StreamStatusEntry entries[2];
  // An entity never given a module answers each stream call with aErrResource.
  EXPECT_EQ(unbound.setStreamEnabled(true), aErrResource);
  EXPECT_EQ(unbound.registerOptionCallback(5, true, Seen::Callback, nullptr), aErrResource);
  EXPECT_EQ(unbound.getStreamStatus(entries, 2, &count), aErrResource);

  EntityClass entity;
  ASSERT_EQ(entity.init(&module_, 18, 1), aErrNone);
  Seen seen;
  // On an entity bound to command 18, index 1, option 5 registers key (6, 18, 5, 1).
  ASSERT_EQ(entity.registerOptionCallback(5, true, Seen::Callback, &seen), aErrNone);
  ASSERT_TRUE(seen.WaitFor(1));
  uint8_t streaming = 0;
  ASSERT_EQ(link_->isLinkStreaming(6, &streaming), aErrNone);
  EXPECT_EQ(streaming, 1);
  // The entity disable turns streaming on the link off and leaves no key for command 18.
  ASSERT_EQ(entity.setStreamEnabled(false), aErrNone);
  ASSERT_EQ(link_->isLinkStreaming(6, &streaming), aErrNone);
  EXPECT_EQ(streaming, 0);
  EXPECT_TRUE(link_->filterActiveStreamKeys(6, 18, 0xFF, 0xFF, 0xFF, true).empty());
}

// A callback may turn its own stream off: the worker cannot wait for itself, so it ends after that
// callback; a later registration starts a fresh worker.
struct SelfDisabling {
  // The link the callback turns the stream off on, set by the test before registration.
  Link* link = nullptr;
  // Set once the registration has returned (as for Disconnecting below).
  std::atomic<bool> armed{false};
  // Written by the callback on the worker and read by the test after the echo round trip.
  aErr result = aErrUnknown;
  Seen seen;
  static uint8_t Callback(const aPacket* packet, void* user) {
    auto* self = static_cast<SelfDisabling*>(user);
    // Samples before armed are ignored and not recorded.
    if (!self->armed) return 0;
    // Only the first recorded call disables. The result is kept for the test, and the worker
    // running this callback must not wait for itself to end.
    if (self->seen.Count() == 0) self->result = self->link->enableStream(6, 18, 5, 1, false);
    return Seen::Callback(packet, &self->seen);
  }
};

TEST_F(StreamsOnVdev, CallbackTurnsItsOwnStreamOff) {
  Start({"--entity", "18:1:5:u8:7A", "--stream-ms", "1"});
  const size_t threadsBefore = ThreadCount();
  SelfDisabling self;
  self.link = link_;
  ASSERT_EQ(link_->registerStreamCallback(6, 18, 5, 1, true, SelfDisabling::Callback, &self), aErrNone);
  // Armed only after registration returned, so the disable cannot race the registration's own
  // request.
  self.armed = true;
  ASSERT_TRUE(self.seen.WaitFor(1));
  EchoRoundTrip(*link_);
  EXPECT_EQ(self.result, aErrNone);
  // Exactly one callback ran, so no queued sample was delivered after the disable.
  EXPECT_EQ(self.seen.Count(), 1u);  // nothing after the stream was turned off
  EXPECT_TRUE(link_->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
  uint8_t streaming = 9;
  ASSERT_EQ(link_->isLinkStreaming(6, &streaming), aErrNone);
  EXPECT_EQ(streaming, 0);

  Seen again;
  ASSERT_EQ(link_->registerStreamCallback(6, 18, 5, 1, true, Seen::Callback, &again), aErrNone);
  ASSERT_TRUE(again.WaitFor(3));
  // One extra thread, not two: the worker that ended in its own callback is gone.
  EXPECT_EQ(ThreadCount(), threadsBefore + 1);  // the old worker was joined, one new one runs
  ASSERT_EQ(link_->enableStream(6, 18, 5, 1, false), aErrNone);
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

// A callback may also disconnect its link; the worker it ran on is joined by the next disconnect.
struct Disconnecting {
  // The link the callback disconnects, set by the test before registration.
  Link* link = nullptr;
  // Samples that come before the registration has returned are passed over: a disconnect then would take
  // the link from under the registration's own request for the stream.
  std::atomic<bool> armed{false};
  aErr result = aErrUnknown;
  Seen seen;
  static uint8_t Callback(const aPacket* packet, void* user) {
    auto* self = static_cast<Disconnecting*>(user);
    if (!self->armed) return 0;
    // Only the first recorded call disconnects, and its result is kept for the test.
    if (self->seen.Count() == 0) self->result = self->link->disconnect();
    return Seen::Callback(packet, &self->seen);
  }
};

TEST_F(StreamsOnVdev, CallbackDisconnectsItsLink) {
  Start({"--entity", "18:1:5:u8:7A", "--stream-ms", "1"});
  Disconnecting self;
  self.link = link_;
  ASSERT_EQ(link_->registerStreamCallback(6, 18, 5, 1, true, Disconnecting::Callback, &self), aErrNone);
  // As in the self-disabling test, arming follows the registration's return.
  self.armed = true;
  ASSERT_TRUE(self.seen.WaitFor(1));
  EXPECT_EQ(self.result, aErrNone);
  EXPECT_FALSE(link_->isConnected());
  // A second disconnect on the already disconnected link still returns aErrNone, and it joins the
  // worker that ran the callback.
  EXPECT_EQ(link_->disconnect(), aErrNone);
  // Nothing was delivered after the disconnect inside the callback.
  EXPECT_EQ(self.seen.Count(), 1u);

  // The module reconnects to the same device, and link_ keeps working for a new registration.
  ASSERT_EQ(module_.connectFromSpec(TcpSpec(device_->Port())), aErrNone);
  Seen again;
  ASSERT_EQ(link_->registerStreamCallback(6, 18, 5, 1, true, Seen::Callback, &again), aErrNone);
  ASSERT_TRUE(again.WaitFor(2));
  ASSERT_EQ(link_->enableStream(6, 18, 5, 1, false), aErrNone);
}

// The same path over a pseudo-terminal: the filter sees the samples however the bytes are cut.
TEST(StreamsOverPty, SamplesReachTheCallbackAndTheTable) {
  // Twenty samples are queued as one burst, and the long period keeps a second burst from coming
  // during the test.
  VdevProcess device({"--pty", "--entity", "18:1:6:u32:A1B2C3D4", "--stream-ms", "100000", "--stream-burst", "20",
                      "--stream-count", "20"});
  ASSERT_TRUE(device.started()) << device.stderrText();
  linkSpec spec{};
  spec.type = SERIAL;
  // The serial fields are filled by hand. Only the port name comes from the device.
  spec.serialNumber = 0x51;
  spec.t.serial.baudRate = 115200;
  const std::string path = device.PtyPath();
  // The name plus its terminating zero must fit the fixed array, so the size must be strictly
  // less.
  ASSERT_LT(path.size(), sizeof spec.t.serial.portName);
  std::memcpy(spec.t.serial.portName, path.c_str(), path.size() + 1);
  Link link(spec, "pty");
  ASSERT_EQ(link.setConfig(Unshared()), aErrNone);
  ASSERT_EQ(link.connect(), aErrNone);
  Seen seen;
  ASSERT_EQ(link.registerStreamCallback(6, 18, 6, 1, true, Seen::Callback, &seen), aErrNone);
  ASSERT_TRUE(seen.WaitFor(20));
  EchoRoundTrip(link);
  // Exactly 20, so no sample was split into two or merged across reads.
  EXPECT_EQ(seen.Count(), 20u);
  uint32_t value = 0;
  EXPECT_EQ(link.getStreamValue(6, 18, 6, 1, 0, &value), aErrNone);
  EXPECT_EQ(value, 0xA1B2C3D4u);
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    // Each recorded packet is parsed again to show its value bytes arrived intact.
    for (const Bytes& data : seen.packets) {
      PacketPtr packet = MakePacket(6, data);
      uint32_t sampled = 0;
      EXPECT_EQ(Link::getStreamSample(packet.get(), nullptr, &sampled, nullptr), aErrNone);
      EXPECT_EQ(sampled, 0xA1B2C3D4u);
    }
  }
  // The stream is turned off before disconnecting, then the device must exit cleanly.
  ASSERT_EQ(link.enableStream(6, 18, 6, 1, false), aErrNone);
  link.disconnect();
  EXPECT_EQ(device.Stop(), 0) << device.stderrText();
}

// A device that acknowledges stream control and sends what the test gives it.
class StreamsOnScriptedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.ok());
    // Seven-byte requests starting with 93 get an answer that echoes the option byte with 0x40 set
    // and a zero status. Nothing else is answered.
    answering_ = std::make_unique<ScriptedDevice::Answering>(device_, [](const WirePacket& p) {
      std::vector<WirePacket> replies;
      if (p.data.size() == 7 && p.data[0] == 93)
        replies.push_back(From(6, {93, static_cast<uint8_t>(p.data[1] | 0x40), 0}));
      return replies;
    });
    ASSERT_EQ(link_.setConfig(Unshared()), aErrNone);
    ASSERT_EQ(link_.setLinkSpecifier(device_.Spec()), aErrNone);
    ASSERT_EQ(link_.connect(), aErrNone);
  }
  void TearDown() override {
    // The link is disconnected before the answering handler is removed.
    link_.disconnect();
    answering_.reset();
  }
  ScriptedDevice device_;
  std::unique_ptr<ScriptedDevice::Answering> answering_;
  Link link_{"scripted"};
};

TEST_F(StreamsOnScriptedDevice, MalformedSampleReachesCallbacksButStoresNothing) {
  Seen seen;
  // The option mask makes any option of index 1 reach the callback, including malformed samples.
  ASSERT_EQ(link_.registerStreamCallback(6, 18, 0xFF, 1, true, Seen::Callback, &seen), aErrNone);
  ASSERT_TRUE(device_.Send(From(6, Sample(18, 5, 1, 3, {0xA1, 0xB2}))));  // u32 with two value bytes
  ASSERT_TRUE(seen.WaitFor(1));
  uint32_t value = 0;
  // The short u32 sample reached the callback but created no table entry.
  EXPECT_EQ(link_.getStreamValue(6, 18, 5, 1, 0, &value), aErrNotFound);
  // The single key is the 0xFF registration itself. No sample key was added.
  EXPECT_EQ(link_.filterActiveStreamKeys(6, 18, 0xFF, 0xFF, 0xFF, true).size(), 1u);  // the registration only
  // Type 7 carries subindex 4, and the value bytes 00 00 01 02 read as 0x102.
  ASSERT_TRUE(device_.Send(From(6, Sample(18, 5, 1, 7, {0, 0, 1, 2}, 4))));
  ASSERT_TRUE(seen.WaitFor(2));
  EXPECT_EQ(link_.getStreamValue(6, 18, 5, 1, 4, &value), aErrNone);
  EXPECT_EQ(value, 0x102u);
  // Subindex 255 fills the field a mask would: the registration is still called once.
  ASSERT_TRUE(device_.Send(From(6, Sample(18, 5, 1, 5, {9}, 0xFF))));
  ASSERT_TRUE(device_.Send(From(6, Sample(18, 5, 1, 1, {10}))));
  ASSERT_TRUE(seen.WaitFor(4));
  EXPECT_EQ(link_.getStreamValue(6, 18, 5, 1, 0, &value), aErrNone);  // the last packet has been through
  EXPECT_EQ(value, 10u);
  // Four samples and four calls: the subindex 255 sample was delivered once, not once per match.
  EXPECT_EQ(seen.Count(), 4u);
}

TEST_F(StreamsOnScriptedDevice, WithoutTheFilterStreamPacketsReachTheQueue) {
  Seen seen;
  // Enabling then disabling leaves no filter entry for the key.
  ASSERT_EQ(link_.enableStream(6, 18, 5, 1, true), aErrNone);
  ASSERT_EQ(link_.enableStream(6, 18, 5, 1, false), aErrNone);
  const Bytes data = Sample(18, 5, 1, 1, {0x33});
  ASSERT_TRUE(device_.Send(From(6, data)));
  // Only the first four bytes of data (18, 5, 0x41, 1) must match. The packet arrives as an
  // ordinary reply, whole.
  uint8_t length = 4;
  uint8_t buffer[aPACKET_MAX_DATA];
  ASSERT_EQ(link_.receivePacket(6, data.data(), &length, buffer), aErrNone);
  EXPECT_EQ(Bytes(buffer, buffer + length), data);
}

TEST_F(StreamsOnScriptedDevice, ErrorReplyUndoesTheRegistration) {
  // The default handler is removed first, so only the error answer below is given.
  answering_.reset();
  answering_ = std::make_unique<ScriptedDevice::Answering>(device_, [](const WirePacket& p) {
    std::vector<WirePacket> replies;
    if (p.data.size() == 7 && p.data[0] == 93) replies.push_back(From(6, {93, 0xC1, 0x80, 29}));
    return replies;
  });
  // The error answer makes the enable fail with aErrInvalidOption.
  EXPECT_EQ(link_.enableStream(6, 18, 5, 1, true), aErrInvalidOption);
  // The failed enable leaves no registration behind.
  EXPECT_TRUE(link_.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the log bytes as written, including the NUL and the CR LF pairs checked
  // below.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double ProcessCpuMs() {
  timespec t{};
  // This clock counts CPU time of every thread in the process, so a log writer that polls without
  // waiting shows up here.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

TEST_F(StreamsOnVdev, PacketLogWritesRecordsOfAnyLengthWithoutSpinning) {
  Start({});
  // The process id in the name keeps parallel test runs from sharing a file.
  const std::string path = ::testing::TempDir() + "/streams-packet-log-" + std::to_string(getpid()) + ".txt";
  std::remove(path.c_str());
  // A link that was never connected has no packet log to enable or disable.
  EXPECT_EQ(Link("none").enablePacketLog(path.c_str()), aErrConfiguration);
  EXPECT_EQ(Link("none").disablePacketLog(), aErrConfiguration);
  ASSERT_EQ(link_->enablePacketLog(path.c_str()), aErrNone);
  // A text record longer than 64 bytes, then an exchange: both are written whole, in order.
  aLinkEntry* entry = sLookupEntryByIdentifier(Loopback(), device_->Port(), TCPIP);
  ASSERT_NE(entry, nullptr);
  const uint32_t number = entry->number;
  sReleaseEntry(&entry);
  const std::string longText(200, 'x');
  // The 200-byte record still fits the one-byte length and must be written whole.
  ASSERT_EQ(aLink_PacketDebug_Write(number, aLINK_LOG_TEXT, static_cast<uint8_t>(longText.size()),
                                    reinterpret_cast<const uint8_t*>(longText.data())),
            aErrNone);
  EchoRoundTrip(*link_);
  // Idle: the writer waits between empty reads instead of spinning.
  const double cpuBefore = ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double idleCpuMs = ProcessCpuMs() - cpuBefore;
  // 300 ms of idle time must cost under 100 ms of CPU across the whole process.
  EXPECT_LT(idleCpuMs, 100.0);
  ASSERT_EQ(link_->disablePacketLog(), aErrNone);

  const std::string text = ReadFile(path);
  // The file must begin with the start record, which includes a NUL byte before its CR LF.
  EXPECT_EQ(text.rfind(std::string("6 < START") + '\0' + "\r\n", 0), 0u) << text;
  // The echo request 06 05 17 E1 E2 as sent, and its answer.
  EXPECT_NE(text.find("200 < " + longText + "\r\n"), std::string::npos) << text;
  // Records appear in the order written: the text record comes before the echo request.
  EXPECT_LT(text.find(longText), text.find("5 > 0x6")) << text;
  // The record lists module 6, data length 3, the command 23 as 0x17, then the two bytes, each in
  // hex without leading zeros and followed by a space.
  EXPECT_NE(text.find("5 > 0x6 0x3 0x17 0xE1 0xE2 \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("5 < 0x6 0x3 0x17 0xE1 0xE2 \r\n"), std::string::npos) << text;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace objecttest
