// The device model driven with hand-written wire bytes.
#include "tools/vdev/VirtualDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vdev {
namespace {

using Bytes = std::vector<uint8_t>;

void Feed(VirtualDevice& device, const Bytes& bytes) {
  device.Receive(bytes.data(), bytes.size());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Repeat(const Bytes& part, int times) {
  Bytes all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Bytes kSync = {0xAD, 0x00};

// ---------------------------------------------------------------------------------------------------------------
// Answers to single exchanges.

struct WireCase {
  std::string name;
  uint8_t moduleAddress;
  uint8_t model;
  Bytes in;
  Bytes out;
  uint64_t badBytes;
  uint64_t syncRequests;
  uint64_t ignored;
  int route;  // RouteValue() afterwards
};

Bytes MaxPacketThenSync() {
  Bytes in = {0x06, 0x1C};
  for (int i = 0; i < 28; ++i) in.push_back(static_cast<uint8_t>(i * 9));
  in.push_back(0xAD);
  in.push_back(0x00);
  return in;
}

const std::vector<WireCase>& WireCases() {
  // clang-format off
  static const std::vector<WireCase> cases = {
      {"SyncAnswer", 6, 4, kSync, {0x06, 0x00}, 0, 1, 0, -1},
      {"SyncSixTimes", 6, 4, Repeat(kSync, 6), Repeat({0x06, 0x00}, 6), 0, 6, 0, -1},
      {"SyncAnswerOtherAddress", 0x0C, 4, kSync, {0x0C, 0x00}, 0, 1, 0, -1},
      {"ModelAnswer", 6, 0x11, {0x06, 0x03, 0x03, 0x48, 0x20}, {0x06, 0x04, 0x03, 0x08, 0x00, 0x11}, 0, 0, 0, -1},
      {"ModelAnswerFromOwnAddress", 0x0A, 4, {0x0A, 0x03, 0x03, 0x48, 0x20}, {0x0A, 0x04, 0x03, 0x08, 0x00, 0x04},
       0, 0, 0, -1},
      {"ModelQueryToOtherModuleIgnored", 6, 4, {0x04, 0x03, 0x03, 0x48, 0x20}, {}, 0, 0, 1, -1},
      {"SerialAnswer", 6, 4, {0x06, 0x03, 0x03, 0x49, 0x20}, {0x06, 0x07, 0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A},
       0, 0, 0, -1},
      // A stream sample (neither get nor set) is no request.
      {"StreamSampleIgnored", 6, 4, {0x06, 0x07, 0x03, 0x09, 0x60, 1, 2, 3, 4}, {}, 0, 0, 1, -1},
      {"RouteOn", 6, 4, {0xAF, 0x01, 0x01}, {}, 0, 0, 0, 1},
      {"RouteOnThenOff", 6, 4, {0xAF, 0x01, 0x01, 0xAF, 0x01, 0x00}, {}, 0, 0, 0, 0},
      {"ZeroByteThenSync", 6, 4, Cat({{0x00}, kSync}), {0x06, 0x00}, 1, 1, 0, -1},
      {"OddByteThenSync", 6, 4, Cat({{0x03}, kSync}), {0x06, 0x00}, 1, 1, 0, -1},
      {"GarbageRunThenSync", 6, 4, Cat({{0x00, 0x01, 0xFF, 0x33}, kSync}), {0x06, 0x00}, 4, 1, 0, -1},
      // 0x04 looks like an address, 0x1D is no data size and no address: both skipped.
      {"DataSizeTooLarge", 6, 4, Cat({{0x04, 0x1D}, kSync}), {0x06, 0x00}, 2, 1, 0, -1},
      // A stray even byte right before a request: the request's 0xAD is taken again as an address.
      {"StrayEvenByteBeforeSync", 6, 4, {0x04, 0xAD, 0x00}, {0x06, 0x00}, 1, 1, 0, -1},
      // 0xAD always has data size 0: 0xAD 0x06 is not a request, 0x06 then starts a header that 0xAD breaks.
      {"ControlCodeWithData", 6, 4, {0xAD, 0x06, 0xAD, 0x00}, {0x06, 0x00}, 2, 1, 0, -1},
      // The route packet always has data size 1.
      {"RouteWithWrongSize", 6, 4, {0xAF, 0x02, 0x00}, {}, 1, 0, 1, -1},
      {"LargestPacketThenSync", 6, 4, MaxPacketThenSync(), {0x06, 0x00}, 0, 1, 1, -1},
      // Data bytes are data: a request inside a packet's data is not answered.
      {"RequestBytesInsideData", 6, 4, {0x06, 0x04, 0xAD, 0x00, 0xAD, 0x00}, {}, 0, 0, 1, -1},
      {"EmptyPacketIgnored", 6, 4, {0x06, 0x00}, {}, 0, 0, 1, -1},
  };
  // clang-format on
  return cases;
}

class WireTest : public testing::TestWithParam<WireCase> {};

TEST_P(WireTest, AnswersAndCounts) {
  const WireCase& c = GetParam();
  DeviceConfig config;
  config.moduleAddress = c.moduleAddress;
  config.model = c.model;
  VirtualDevice device(config);
  Feed(device, c.in);
  EXPECT_EQ(device.TakeOutput(), c.out);
  EXPECT_FALSE(device.HasOutput());
  const VirtualDevice::Stats stats = device.GetStats();
  EXPECT_EQ(stats.badBytes, c.badBytes);
  EXPECT_EQ(stats.syncRequests, c.syncRequests);
  EXPECT_EQ(stats.ignoredPackets, c.ignored);
  EXPECT_EQ(device.RouteValue(), c.route);
}

INSTANTIATE_TEST_SUITE_P(Cases, WireTest, testing::ValuesIn(WireCases()),
                         [](const testing::TestParamInfo<WireCase>& info) { return info.param.name; });

// Every case's bytes back to back give the same answers however the stream is cut into pieces.
TEST(VirtualDeviceSplit, SameAnswersAtEverySplit) {
  Bytes stream;
  for (const WireCase& c : WireCases()) {
    if (c.moduleAddress == 6 && c.model == 4) stream.insert(stream.end(), c.in.begin(), c.in.end());
  }
  VirtualDevice whole({});
  Feed(whole, stream);
  const Bytes expected = whole.TakeOutput();
  const VirtualDevice::Stats expectedStats = whole.GetStats();
  ASSERT_FALSE(expected.empty());

  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    VirtualDevice device({});
    device.Receive(stream.data(), cut);
    device.Receive(stream.data() + cut, stream.size() - cut);
    ASSERT_EQ(device.TakeOutput(), expected) << "cut at " << cut;
    const VirtualDevice::Stats stats = device.GetStats();
    ASSERT_EQ(stats.badBytes, expectedStats.badBytes) << "cut at " << cut;
    ASSERT_EQ(stats.packetsIn, expectedStats.packetsIn) << "cut at " << cut;
  }

  VirtualDevice byteByByte({});
  for (uint8_t b : stream) byteByByte.Receive(&b, 1);
  EXPECT_EQ(byteByByte.TakeOutput(), expected);
  EXPECT_EQ(byteByByte.GetStats().badBytes, expectedStats.badBytes);
}

TEST(VirtualDeviceOutput, TakeOutputInPieces) {
  VirtualDevice device({});
  Feed(device, Cat({kSync, {0x06, 0x03, 0x03, 0x48, 0x20}}));
  EXPECT_EQ(device.TakeOutput(3), (Bytes{0x06, 0x00, 0x06}));
  EXPECT_TRUE(device.HasOutput());
  EXPECT_EQ(device.TakeOutput(0), Bytes{});
  EXPECT_EQ(device.TakeOutput(), (Bytes{0x04, 0x03, 0x08, 0x00, 0x04}));
  EXPECT_FALSE(device.HasOutput());
}

// A host that never reads must not make the device grow without bound; dropped packets go whole.
TEST(VirtualDeviceOutput, OutputIsBoundedAndDropsWholePackets) {
  VirtualDevice device({});
  const int requests = static_cast<int>(VirtualDevice::kOutputLimit / 2) + 100;
  Feed(device, Repeat(kSync, requests));
  const VirtualDevice::Stats stats = device.GetStats();
  EXPECT_EQ(stats.syncRequests, static_cast<uint64_t>(requests));
  EXPECT_EQ(stats.packetsOut, VirtualDevice::kOutputLimit / 2);
  EXPECT_EQ(stats.outputDropped, 100u);
  EXPECT_EQ(device.TakeOutput(), Repeat({0x06, 0x00}, requests - 100));
  Feed(device, kSync);
  EXPECT_EQ(device.TakeOutput(), (Bytes{0x06, 0x00}));
}

TEST(VirtualDeviceReset, DropsPartialPacketAndOutput) {
  VirtualDevice device({});
  Feed(device, Cat({kSync, {0x06, 0x03, 0x03}}));  // answer pending, model query cut after its first data byte
  device.Reset();
  EXPECT_FALSE(device.HasOutput());
  EXPECT_EQ(device.GetStats().badBytes, 3u);
  // The rest of the cut query must not be read as the continuation of the old packet: 0x48 0x20 is no header.
  Feed(device, Cat({{0x48, 0x20}, kSync}));
  EXPECT_EQ(device.TakeOutput(), (Bytes{0x06, 0x00}));
  EXPECT_EQ(device.GetStats().badBytes, 5u);
}

// ---------------------------------------------------------------------------------------------------------------
// Heartbeats.

DeviceConfig WithHeartbeat(uint32_t periodMs) {
  DeviceConfig config;
  config.heartbeatMs = periodMs;
  return config;
}

Bytes Heartbeat(uint8_t value) {
  return {0x06, 0x02, 0x00, value};
}

TEST(VirtualDeviceHeartbeat, QuietUntilTheHostIsHeard) {
  VirtualDevice device(WithHeartbeat(100));
  device.Tick(0);
  device.Tick(5000);
  EXPECT_FALSE(device.HasOutput());
  EXPECT_EQ(device.NextTickMs(), VirtualDevice::kNever);
}

TEST(VirtualDeviceHeartbeat, SentEveryPeriodWithCountingValue) {
  VirtualDevice device(WithHeartbeat(100));
  device.Tick(1000);
  Feed(device, kSync);
  EXPECT_EQ(device.TakeOutput(), (Bytes{0x06, 0x00}));
  EXPECT_EQ(device.NextTickMs(), 1100u);
  device.Tick(1099);
  EXPECT_FALSE(device.HasOutput());
  device.Tick(1100);
  EXPECT_EQ(device.TakeOutput(), Heartbeat(0));
  EXPECT_EQ(device.NextTickMs(), 1200u);
  device.Tick(1150);
  EXPECT_FALSE(device.HasOutput());
  Feed(device, Heartbeat(2));  // the answer
  device.Tick(1200);
  EXPECT_EQ(device.TakeOutput(), Heartbeat(1));
  const VirtualDevice::Stats stats = device.GetStats();
  EXPECT_EQ(stats.heartbeatsSent, 2u);
  EXPECT_EQ(stats.heartbeatAnswersOk, 1u);
  EXPECT_EQ(stats.heartbeatAnswersBad, 0u);
}

TEST(VirtualDeviceHeartbeat, NoneWithPeriodZero) {
  VirtualDevice device(WithHeartbeat(0));
  device.Tick(0);
  Feed(device, kSync);
  device.TakeOutput();
  for (uint64_t t = 0; t < 10000; t += 500) device.Tick(t);
  EXPECT_FALSE(device.HasOutput());
  EXPECT_EQ(device.GetStats().heartbeatsSent, 0u);
}

// A Tick that comes late sends one heartbeat, not the missed ones in a burst.
TEST(VirtualDeviceHeartbeat, LateTickSendsOne) {
  VirtualDevice device(WithHeartbeat(100));
  device.Tick(0);
  Feed(device, kSync);
  device.TakeOutput();
  device.Tick(950);
  EXPECT_EQ(device.TakeOutput(), Heartbeat(0));
  EXPECT_EQ(device.NextTickMs(), 1050u);
}

struct AnswerCase {
  std::string name;
  int sent;                      // heartbeats sent (values 0, 1, ...) before the answers, 100 ms apart
  uint8_t firstValue;            // value of the first heartbeat (the counter is advanced to it first)
  std::vector<uint8_t> answers;  // data[1] of the host's answers, in order
  uint64_t ok, bad;              // counted right after the answers
};

const std::vector<AnswerCase>& AnswerCases() {
  static const std::vector<AnswerCase> cases = {
      {"RightAnswer", 1, 0, {2}, 1, 0},
      {"AnswerIsValuePlusTwo", 1, 1, {3}, 1, 0},
      {"EchoedValueIsBad", 1, 0, {0}, 0, 1},
      {"PlusOneIsBad", 1, 0, {1}, 0, 1},
      {"AnswerWrapsAt256", 2, 254, {0, 1}, 2, 0},
      {"AnswersInOrder", 3, 0, {2, 3, 4}, 3, 0},
      {"SkippedAnswerCountsBad", 3, 0, {2, 4}, 2, 1},
      {"SecondAnswerToSameHeartbeatIsBad", 1, 0, {2, 2}, 1, 1},
      {"WrongAnswerUsesUpItsHeartbeat", 2, 0, {9, 3}, 1, 1},
      {"WrongAnswerThenLostOne", 3, 0, {9, 4}, 1, 2},
      {"AnswerWithoutHeartbeatIsBad", 0, 0, {2}, 0, 1},
  };
  return cases;
}

class HeartbeatAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(HeartbeatAnswerTest, CountsGoodAndBad) {
  const AnswerCase& c = GetParam();
  VirtualDevice device(WithHeartbeat(100));
  uint64_t now = 0;
  device.Tick(now);
  Feed(device, kSync);
  device.TakeOutput();
  // Advance the counter to the first value by answered heartbeats, then start counting afresh.
  for (int i = 0; i < c.firstValue; ++i) {
    now += 100;
    device.Tick(now);
    const Bytes hb = device.TakeOutput();
    ASSERT_EQ(hb, Heartbeat(static_cast<uint8_t>(i)));
    Feed(device, Heartbeat(static_cast<uint8_t>(i + 2)));
  }
  const VirtualDevice::Stats before = device.GetStats();
  for (int i = 0; i < c.sent; ++i) {
    now += 100;
    device.Tick(now);
    ASSERT_EQ(device.TakeOutput(), Heartbeat(static_cast<uint8_t>(c.firstValue + i)));
  }
  for (uint8_t answer : c.answers) Feed(device, Heartbeat(answer));
  const VirtualDevice::Stats after = device.GetStats();
  EXPECT_EQ(after.heartbeatAnswersOk - before.heartbeatAnswersOk, c.ok);
  EXPECT_EQ(after.heartbeatAnswersBad - before.heartbeatAnswersBad, c.bad);
  EXPECT_FALSE(device.HasOutput());  // answers are never answered
}

INSTANTIATE_TEST_SUITE_P(Cases, HeartbeatAnswerTest, testing::ValuesIn(AnswerCases()),
                         [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(VirtualDeviceHeartbeat, UnansweredCountsBadAfterAnswerTime) {
  VirtualDevice device(WithHeartbeat(5000));
  device.Tick(0);
  Feed(device, kSync);
  device.TakeOutput();
  device.Tick(5000);
  EXPECT_EQ(device.TakeOutput(), Heartbeat(0));
  EXPECT_EQ(device.NextTickMs(), 5000 + VirtualDevice::kHeartbeatAnswerMs);
  device.Tick(5000 + VirtualDevice::kHeartbeatAnswerMs - 1);
  EXPECT_EQ(device.GetStats().heartbeatAnswersBad, 0u);
  device.Tick(5000 + VirtualDevice::kHeartbeatAnswerMs);
  EXPECT_EQ(device.GetStats().heartbeatAnswersBad, 1u);
  Feed(device, Heartbeat(2));  // too late: no heartbeat is waiting for it
  EXPECT_EQ(device.GetStats().heartbeatAnswersOk, 0u);
  EXPECT_EQ(device.GetStats().heartbeatAnswersBad, 2u);
}

TEST(VirtualDeviceHeartbeat, GoesQuietWhenTheHostStopsAnsweringAndResumes) {
  VirtualDevice device(WithHeartbeat(400));
  uint64_t now = 0;
  device.Tick(now);
  Feed(device, kSync);
  device.TakeOutput();
  uint64_t sent = 0;
  for (; now <= 10000; now += 100) {
    device.Tick(now);
    if (device.HasOutput()) {
      ++sent;
      device.TakeOutput();
    }
  }
  // The third unanswered heartbeat expires 1000 ms after it was sent; by then two more went out.
  EXPECT_EQ(sent, VirtualDevice::kMissedBeforeQuiet + 2);
  EXPECT_EQ(device.GetStats().heartbeatAnswersBad, sent);
  EXPECT_EQ(device.NextTickMs(), VirtualDevice::kNever);

  Feed(device, kSync);  // the host is back
  EXPECT_EQ(device.TakeOutput(), (Bytes{0x06, 0x00}));
  EXPECT_EQ(device.NextTickMs(), now - 100 + 400);
  device.Tick(now - 100 + 400);
  EXPECT_EQ(device.TakeOutput(), Heartbeat(static_cast<uint8_t>(sent)));
}

TEST(VirtualDeviceHeartbeat, ResetForgetsTheHost) {
  VirtualDevice device(WithHeartbeat(100));
  device.Tick(0);
  Feed(device, kSync);
  device.Tick(100);
  device.Reset();
  EXPECT_FALSE(device.HasOutput());
  EXPECT_EQ(device.NextTickMs(), VirtualDevice::kNever);
  device.Tick(5000);
  EXPECT_FALSE(device.HasOutput());
  EXPECT_EQ(device.GetStats().heartbeatAnswersBad, 0u);  // the host that went away is not blamed
}

// ---------------------------------------------------------------------------------------------------------------
// Output callback and threads.

TEST(VirtualDeviceCallback, CalledForNewOutputOnly) {
  VirtualDevice device(WithHeartbeat(100));
  int calls = 0;
  Bytes seen;
  device.SetOutputCallback([&] {
    ++calls;
    const Bytes out = device.TakeOutput();  // no lock is held: the device may be used from the callback
    seen.insert(seen.end(), out.begin(), out.end());
  });
  device.Tick(0);
  Feed(device, {0xAF, 0x01, 0x01});
  EXPECT_EQ(calls, 0);
  Feed(device, Repeat(kSync, 3));
  EXPECT_EQ(calls, 1);
  device.Tick(50);
  EXPECT_EQ(calls, 1);
  device.Tick(100);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, Cat({Repeat({0x06, 0x00}, 3), Heartbeat(0)}));
  device.SetOutputCallback(nullptr);
  Feed(device, kSync);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(device.HasOutput());
}

// Producer, consumer and clock on three threads: every answer arrives whole and in order, heartbeats fall
// between packets, never inside one.
TEST(VirtualDeviceThreads, ConcurrentReceiveTakeAndTick) {
  VirtualDevice device(WithHeartbeat(1));
  constexpr int kRequests = 20000;
  std::atomic<bool> fed{false};
  std::atomic<uint64_t> wakeups{0};
  device.SetOutputCallback([&] { wakeups.fetch_add(1, std::memory_order_relaxed); });

  std::thread producer([&] {
    Bytes stream = Cat({Repeat(kSync, kRequests / 2), Repeat({0x06, 0x03, 0x03, 0x48, 0x20}, kRequests / 2)});
    size_t pos = 0, piece = 1;
    while (pos < stream.size()) {
      const size_t n = std::min(piece, stream.size() - pos);
      device.Receive(stream.data() + pos, n);
      pos += n;
      piece = piece % 7 + 1;
      // Let the consumer catch up now and then, so that no answer is dropped for want of room.
      if (pos % 1024 < n) {
        while (device.HasOutput()) std::this_thread::yield();
      }
    }
    fed = true;
  });
  std::thread ticker([&] {
    uint64_t now = 0;
    while (!fed) {
      device.Tick(++now);
      (void)device.NextTickMs();
      (void)device.GetStats();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Bytes received;
  for (;;) {
    const bool done = fed.load();
    const Bytes out = device.TakeOutput(13);
    received.insert(received.end(), out.begin(), out.end());
    if (done && !device.HasOutput()) break;
  }
  producer.join();
  ticker.join();

  int syncAnswers = 0, modelAnswers = 0;
  size_t pos = 0;
  while (pos < received.size()) {
    ASSERT_LE(pos + 2, received.size());
    ASSERT_EQ(received[pos], 0x06) << "at " << pos;
    const size_t size = received[pos + 1];
    ASSERT_LE(pos + 2 + size, received.size());
    const Bytes packet(received.begin() + pos, received.begin() + pos + 2 + size);
    if (size == 0) {
      ASSERT_EQ(modelAnswers, 0) << "answers out of order";
      ++syncAnswers;
    } else if (size == 4) {
      ASSERT_EQ(packet, (Bytes{0x06, 0x04, 0x03, 0x08, 0x00, 0x04}));
      ++modelAnswers;
    } else {
      ASSERT_EQ(size, 2u);
      ASSERT_EQ(packet[2], 0x00);
    }
    pos += 2 + size;
  }
  EXPECT_EQ(syncAnswers, kRequests / 2);
  EXPECT_EQ(modelAnswers, kRequests / 2);
  EXPECT_GT(wakeups.load(), 0u);
  EXPECT_EQ(device.GetStats().badBytes, 0u);
  EXPECT_EQ(device.GetStats().outputDropped, 0u);
}

}  // namespace
}  // namespace vdev
