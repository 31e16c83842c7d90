// The vdev program itself, over TCP on loopback and over a real pseudo-terminal.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"
#include "tests/tools/vdev/HostPackets.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace vdevtest {
namespace {

// The answer to this request is the module address followed by 0, so 06 00 by default.
const Bytes kSync = {0xAD, 0x00};
// A packet is module address, data length, then data. This one asks module 6 with three data
// bytes, and its reply 06 04 03 08 00 04 carries the default model, 4, last.
const Bytes kModelQuery6 = {0x06, 0x03, 0x03, 0x48, 0x20};

// A connected host socket that closes itself.
class Host {
 public:
  explicit Host(uint16_t port) { Connect(port); }
  ~Host() { Close(); }
  // Copying is deleted so each descriptor is closed exactly once.
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // Connect closes any earlier descriptor first, so one Host can reconnect in a loop. TCP_NODELAY
  // sends each small write at once, which PacketsSplitIntoSingleBytes needs in order to get one
  // byte per segment.
  void Connect(uint16_t port) {
    Close();
    fd_ = ConnectLoopback(port);
    if (fd_ >= 0) {
      const int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Makes sure the device has taken in everything written before: a synchronisation request is answered only once
// the bytes ahead of it have been read. Heartbeats arriving meanwhile are passed over (left unanswered).
bool SyncBarrier(int fd) {
  // Reads two bytes at a time. 06 00 is the synchronisation answer and ends the wait. 06 02 starts
  // a four-byte heartbeat, whose other two bytes are read and dropped. Anything else, or a
  // time-out, gives false. The two-byte patterns assume module 6.
  if (!WriteAll(fd, kSync)) return false;
  for (;;) {
    const Bytes head = ReadBytes(fd, 2);
    if (head == Bytes{0x06, 0x00}) return true;
    if (head != Bytes{0x06, 0x02} || ReadBytes(fd, 2).size() != 2) return false;
  }
}

testsupport::ProcessOptions ShortRun() {
  testsupport::ProcessOptions options;
  options.timeoutMs = 10000;
  return options;
}

// Takes the text from the last counters line to the end, so a search cannot match earlier output.
std::string StatsLine(const std::string& err) {
  const size_t at = err.rfind("vdev: packets in");
  return at == std::string::npos ? std::string() : err.substr(at);
}

// ---------------------------------------------------------------------------------------------------------------
// TCP

TEST(VdevTcp, AnnouncesPortAndAnswersSyncAndModel) {
  VdevProcess vdev({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(vdev.started());
  EXPECT_EQ(vdev.line().rfind("listening 127.0.0.1:", 0), 0u) << vdev.line();
  ASSERT_NE(vdev.Port(), 0);
  Host host(vdev.Port());
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(WriteAll(host.fd(), kSync));
  EXPECT_EQ(ReadBytes(host.fd(), 2), (Bytes{0x06, 0x00}));
  ASSERT_TRUE(WriteAll(host.fd(), kModelQuery6));
  EXPECT_EQ(ReadBytes(host.fd(), 6), (Bytes{0x06, 0x04, 0x03, 0x08, 0x00, 0x04}));
  ASSERT_TRUE(WriteAll(host.fd(), {0xAF, 0x01, 0x01}));  // route: accepted, not answered
  EXPECT_TRUE(SyncBarrier(host.fd()));
  host.Close();
  EXPECT_EQ(vdev.Stop(), 0);
  // Packets in are the synchronisation, the model query, the route packet and the barrier's
  // synchronisation, 4 in all. Packets out are the three answers, since the route packet gets
  // none.
  EXPECT_NE(StatsLine(vdev.stderrText()).find("packets in 4 out 3, bad bytes 0, sync requests 2, route packets 1"),
            std::string::npos)
      << vdev.stderrText();
}

TEST(VdevTcp, OptionsSetModuleAddressAndModel) {
  VdevProcess vdev({"--tcp", "127.0.0.1:0", "--module", "0x0A", "--model", "17", "--serial", "0x12345678"});
  ASSERT_TRUE(vdev.started());
  Host host(vdev.Port());
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(WriteAll(host.fd(), {0xAD, 0x00, 0x0A, 0x03, 0x03, 0x48, 0x20}));
  // Both answers come from module 0x0A, and the model query returns 0x11, which is 17.
  EXPECT_EQ(ReadBytes(host.fd(), 8), (Bytes{0x0A, 0x00, 0x0A, 0x04, 0x03, 0x08, 0x00, 0x11}));
  EXPECT_EQ(vdev.Stop(), 0);
}

// Bytes trickling in one TCP segment at a time make the same packets as one write.
TEST(VdevTcp, PacketsSplitIntoSingleBytes) {
  VdevProcess vdev({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(vdev.started());
  Host host(vdev.Port());
  ASSERT_TRUE(host.ok());
  // Seven bytes are written one at a time, 5 ms apart, and the two replies must match what a
  // single write would produce.
  Bytes all = kModelQuery6;
  all.insert(all.end(), kSync.begin(), kSync.end());
  for (uint8_t b : all) {
    ASSERT_TRUE(WriteAll(host.fd(), {b}));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReadBytes(host.fd(), 8), (Bytes{0x06, 0x04, 0x03, 0x08, 0x00, 0x04, 0x06, 0x00}));
}

TEST(VdevTcp, GarbageIsSkippedAndCounted) {
  VdevProcess vdev({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(vdev.started());
  Host host(vdev.Port());
  ASSERT_TRUE(host.ok());
  // 00 03 FF 04 do not form a packet the device answers. They are counted as four bad bytes, and
  // the synchronisation after them is still found.
  ASSERT_TRUE(WriteAll(host.fd(), {0x00, 0x03, 0xFF, 0x04, 0xAD, 0x00}));
  EXPECT_EQ(ReadBytes(host.fd(), 2), (Bytes{0x06, 0x00}));
  EXPECT_TRUE(StaysQuiet(host.fd(), 100));
  host.Close();
  EXPECT_EQ(vdev.Stop(), 0);
  EXPECT_NE(StatsLine(vdev.stderrText()).find("bad bytes 4, sync requests 1"), std::string::npos) << vdev.stderrText();
}

TEST(VdevTcp, SecondHostIsRefusedWhileOneIsServed) {
  VdevProcess vdev({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(vdev.started());
  Host first(vdev.Port());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(WriteAll(first.fd(), kSync));
  ASSERT_EQ(ReadBytes(first.fd(), 2), (Bytes{0x06, 0x00}));
  Host second(vdev.Port());
  ASSERT_TRUE(second.ok());  // the listener accepts, then closes it
  EXPECT_TRUE(SeesEof(second.fd()));
  // The first host is still served after the second one has been turned away.
  ASSERT_TRUE(WriteAll(first.fd(), kSync));
  EXPECT_EQ(ReadBytes(first.fd(), 2), (Bytes{0x06, 0x00}));
}

// A host that leaves in the middle of a packet leaves nothing behind for the next one.
TEST(VdevTcp, NextHostAfterDisconnectStartsClean) {
  VdevProcess vdev({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(vdev.started());
  {
    Host first(vdev.Port());
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(WriteAll(first.fd(), kSync));
    ASSERT_EQ(ReadBytes(first.fd(), 2), (Bytes{0x06, 0x00}));
    ASSERT_TRUE(WriteAll(first.fd(), {0x06, 0x03, 0x03}));  // model query cut short
  }
  // The device may not have seen the first host leave yet; a refused attempt is tried again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Host next(vdev.Port());
    ASSERT_TRUE(next.ok());
    // Completed by the first host's three bytes, this would be a model query.
    ASSERT_TRUE(WriteAll(next.fd(), {0x48, 0x20, 0xAD, 0x00}));
    // ReadBytes waits only 1000 ms here. An empty answer means this connection was not served yet,
    // so the loop sleeps and tries again, up to 50 times.
    const Bytes answer = ReadBytes(next.fd(), 2, 1000);
    if (answer.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    EXPECT_EQ(answer, (Bytes{0x06, 0x00}));
    EXPECT_TRUE(StaysQuiet(next.fd(), 200));
    next.Close();
    EXPECT_EQ(vdev.Stop(), 0);
    // bad bytes 5 are the first host's three leftover bytes plus the next host's 48 20. packets in
    // 2 and out 2 are the two synchronisations and their answers.
    EXPECT_NE(StatsLine(vdev.stderrText()).find("packets in 2 out 2, bad bytes 5"), std::string::npos)
        << vdev.stderrText();
    return;
  }
  FAIL() << "no second host got an answer";
}

TEST(VdevTcp, HeartbeatsStartWhenTheHostSpeaksAndAnswersAreChecked) {
  VdevProcess vdev({"--tcp", "127.0.0.1:0", "--heartbeat-ms", "50"});
  ASSERT_TRUE(vdev.started());
  Host host(vdev.Port());
  ASSERT_TRUE(host.ok());
  EXPECT_TRUE(StaysQuiet(host.fd(), 300));  // not before the host is heard
  ASSERT_TRUE(WriteAll(host.fd(), kSync));
  ASSERT_EQ(ReadBytes(host.fd(), 2), (Bytes{0x06, 0x00}));
  for (uint8_t v = 0; v < 5; ++v) {
    // Each heartbeat carries a counter v that rises by one each time.
    ASSERT_EQ(ReadBytes(host.fd(), 4), (Bytes{0x06, 0x02, 0x00, v}));
    // The expected answer is the counter plus 2. At v = 2 the test sends 2 instead of 4, which is
    // the one bad answer in "answered ok 4 bad 1".
    const uint8_t answer = v == 2 ? v : static_cast<uint8_t>(v + 2);  // the third answer is wrong
    ASSERT_TRUE(WriteAll(host.fd(), {0x06, 0x02, 0x00, answer}));
  }
  // Makes sure the last heartbeat answer has been taken in before the host closes; heartbeats sent
  // in the meantime are skipped.
  ASSERT_TRUE(SyncBarrier(host.fd()));
  host.Close();
  EXPECT_EQ(vdev.Stop(), 0);
  EXPECT_NE(StatsLine(vdev.stderrText()).find("answered ok 4 bad 1"), std::string::npos) << vdev.stderrText();
}

// An idle device sleeps in poll(): over a second it uses next to no CPU, with or without a host.
TEST(VdevTcp, IdleDeviceDoesNotSpin) {
  VdevProcess vdev({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(vdev.started());
  Host host(vdev.Port());
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(WriteAll(host.fd(), kSync));
  ASSERT_EQ(ReadBytes(host.fd(), 2), (Bytes{0x06, 0x00}));
  const long before = vdev.CpuTicks();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = vdev.CpuTicks();
  ASSERT_GE(before, 0);
  // A spinning loop would use about a second (100 ticks); a sleeping one none.
  EXPECT_LE(after - before, 10);
}

TEST(VdevTcp, PortInUseFails) {
  VdevProcess first({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(first.started());
  const testsupport::ProcessResult second =
      testsupport::RunProcess({VdevPath(), "--tcp", "127.0.0.1:" + std::to_string(first.Port())}, ShortRun());
  // A runtime failure exits with 1, while the refused command lines further down exit with 2.
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("bind"), std::string::npos) << second.err;
  EXPECT_EQ(second.out, "");
}

// The options reach the device: identity, contents and faults, each answered over the socket.
TEST(VdevTcp, IdentityContentsAndFaultsFromOptions) {
  VdevProcess vdev({"--tcp",        "127.0.0.1:0",
                    "--serial",     "1234ABCD",
                    "--model",      "13",
                    "--name",       "bench unit",
                    "--version",    "2B000003",
                    "--build",      "99",
                    "--router",     "4",
                    "--features",   "0x10",
                    "--hardware",   "2",
                    "--i2c-device", "0x50:AABB",
                    "--slot",       "1:1:10:0102",
                    "--factory",    "3:0A0B",
                    "--entity",     "5:0:1:u16:BEEF",
                    "--fault",      "wrong-echo",
                    "--fault",      "option-error=3:4:21"});
  ASSERT_TRUE(vdev.started());
  Host host(vdev.Port());
  ASSERT_TRUE(host.ok());
  struct Step {
    Bytes request;  // data
    Bytes reply;    // data
  };
  // Request and reply data, each wrapped by Wire for module 6. The name reply ends with a sequence
  // byte after "bench unit", 0 for a lone last packet. Replies with 0x80 after the command byte
  // are error replies carrying a code, such as the 21 set by option-error=3:4:21.
  const std::vector<Step> steps = {
      {{3, 0x49, 0x20}, {3, 9, 0, 0x12, 0x34, 0xAB, 0xCD}},
      {{3, 0x48, 0x20}, {3, 8, 0, 13}},
      {{3, 0x60, 0x20}, {3, 32, 0, 'b', 'e', 'n', 'c', 'h', ' ', 'u', 'n', 'i', 't', 0x00}},
      {{3, 0x47, 0x20}, {3, 7, 0, 0x2B, 0, 0, 3}},
      {{3, 0x6B, 0x20}, {3, 43, 0, 0, 0, 0, 99}},
      {{3, 0x42, 0x20}, {3, 2, 0, 4}},
      {{3, 0x6D, 0x20}, {3, 45, 0, 0, 0, 0, 0x10}},
      {{3, 0x68, 0x20}, {3, 40, 0, 0, 0, 0, 2}},
      {{3, 0x44, 0x20}, {3, 4, 0x80, 21}},
      {{73, 0xFF}, {73, 0xFF, 0, 0, 0, 99}},
      {{23, 7, 8}, {23, 7, 0xF7}},
      {{8, 0, 0x51, 2, 0}, {8, 0, 0x51, 2, 0, 0xAA, 0xBB}},
      {{8, 0, 0x53, 2, 0}, {8, 0, 0x53, 0, 0x83}},
      {{4, 2, 1, 1}, {4, 2, 1, 1, 0, 2}},
      {{0x5E, 0x43}, {0x5E, 3, 0x0A, 0x0B}},
      {{5, 0x41, 0x20}, {5, 1, 0, 0xBE, 0xEF}},
      {{5, 0x42, 0x20}, {5, 2, 0x80, 29}},
  };
  for (const Step& step : steps) {
    // The expected reply is built first so that its size tells ReadBytes how many bytes to wait
    // for.
    const Bytes reply = Wire(0x06, step.reply);
    ASSERT_TRUE(WriteAll(host.fd(), Wire(0x06, step.request)));
    EXPECT_EQ(ReadBytes(host.fd(), reply.size()), reply) << "request " << HexText(step.request);
  }
  ASSERT_TRUE(SyncBarrier(host.fd()));
  host.Close();
  ASSERT_EQ(vdev.Stop(), 0);
  VdevStats stats;
  ASSERT_TRUE(vdev.Stats(&stats)) << vdev.stderrText();
  // Eleven entity requests: the nine steps whose data starts with 3 plus the two that start with
  // 5.
  EXPECT_EQ(stats.entityRequests, 11u);
  EXPECT_EQ(stats.infoRequests, 1u);
  EXPECT_EQ(stats.echoRequests, 1u);
  EXPECT_EQ(stats.i2cRequests, 2u);
  EXPECT_EQ(stats.slotRequests, 1u);
  EXPECT_EQ(stats.factoryRequests, 1u);
  EXPECT_EQ(stats.errorReplies, 3u);
  EXPECT_EQ(stats.faultsPlayed, 2u);
}

// A module behind the device, given on the command line: it answers the bus probe at its address and, once the
// host has taken over the network, its own system entity from that address.
TEST(VdevTcp, BusModuleFromOptions) {
  VdevProcess vdev({"--tcp", "127.0.0.1:0", "--bus-module", "0x22:12345678:17:behind"});
  ASSERT_TRUE(vdev.started()) << vdev.stderrText();
  Host host(vdev.Port());
  ASSERT_TRUE(host.ok());
  struct Step {
    uint8_t to;
    Bytes request;
    uint8_t from;
    Bytes reply;
  };
  const std::vector<Step> steps = {
      {0x06, {8, 0, 0x22, 2, 0, 0, 0}, 0x06, {8, 0, 0x22, 0, 0}},
      {0x06, {3, 0x94, 0x20, 1}, 0x06, {3, 0xD4, 0, 1}},
      {0x22, {3, 0x49, 0x20}, 0x22, {3, 9, 0, 0x12, 0x34, 0x56, 0x78}},
      {0x22, {3, 0x48, 0x20}, 0x22, {3, 8, 0, 17}},
  };
  // Each step names its own destination and source. The first two go to module 6; the last two go
  // to 0x22 and must come back from 0x22, with its serial 12345678 and model 17.
  for (const Step& step : steps) {
    const Bytes reply = Wire(step.from, step.reply);
    ASSERT_TRUE(WriteAll(host.fd(), Wire(step.to, step.request)));
    EXPECT_EQ(ReadBytes(host.fd(), reply.size()), reply) << "request " << HexText(step.request);
  }
}

// The acknowledgement of a byte-payload set held back by the slow-bytes-ack fault comes on its own, after the
// delay; the device answers other requests meanwhile.
TEST(VdevTcp, SlowBytesAckComesAfterItsDelay) {
  VdevProcess vdev({"--tcp", "127.0.0.1:0", "--fault", "slow-bytes-ack=700"});
  ASSERT_TRUE(vdev.started());
  Host host(vdev.Port());
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(WriteAll(host.fd(), BytesSet(0x06, 3, 32, 0, Bytes(1001, 'n'))));
  ASSERT_TRUE(SyncBarrier(host.fd()));
  // slow-bytes-ack=700 holds the acknowledgement back. The barrier shows the set was read, yet 300
  // ms later the acknowledgement still has not come.
  EXPECT_TRUE(StaysQuiet(host.fd(), 300));
  EXPECT_EQ(ReadBytes(host.fd(), 5), Wire(0x06, {3, 0xE0, 0x00}));
  ASSERT_TRUE(WriteAll(host.fd(), Wire(0x06, {3, 0x60, 0x20})));
  // 1001 bytes at 24 per packet make 41 full packets and one of 17 (41 × 24 = 984). Besides the
  // name, each packet has two header bytes and four data bytes: 3, 32, 0 and a sequence byte.
  const Bytes name = ReadBytes(host.fd(), 42 * 2 + 1001 + 42 * 4);
  std::vector<Bytes> packets;
  ASSERT_TRUE(SplitPackets(name, 0x06, packets));
  ASSERT_EQ(packets.size(), 42u);
  // The last packet's sequence byte is 41, without the 0x80 that marks every other packet as
  // followed by more.
  EXPECT_EQ(packets.back(), Cat({{3, 32, 0}, Bytes(17, 'n'), {41}}));
  host.Close();
  ASSERT_EQ(vdev.Stop(), 0);
  VdevStats stats;
  ASSERT_TRUE(vdev.Stats(&stats)) << vdev.stderrText();
  EXPECT_EQ(stats.faultsPlayed, 1u);
}

// The boot loader over TCP: starting the loader and rebooting each close the host's connection; while the device
// is away a host that connects is accepted and closed at once; after the restart time a host is served again,
// by the loader, then by the new firmware, which reports the version of the record it received.
TEST(VdevTcp, RestartsDropTheHostRefuseOthersAndComeBack) {
  testsupport::TempDir dir;
  const std::string dump = dir / "image";
  // Restarts take 300 ms, and the block size 64 comes back in the begin replies 95 7 0 0 64.
  // image-dump names the file that receives the written images.
  VdevProcess vdev({"--tcp", "127.0.0.1:0", "--restart-ms", "300", "--block-size", "64", "--image-dump", dump});
  ASSERT_TRUE(vdev.started()) << vdev.stderrText();
  using Clock = std::chrono::steady_clock;
  // Connects until a host is served (it answers a synchronisation request), for at most 5 s.
  auto serve = [&](Host& host) {
    // Retries every 20 ms for up to 5 s, because while the device is away it accepts each
    // connection and closes it. Success means a synchronisation was answered.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      host.Connect(vdev.Port());
      if (host.ok() && WriteAll(host.fd(), kSync) && ReadBytes(host.fd(), 2, 1000) == Bytes{0x06, 0x00}) return true;
      host.Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  struct Step {
    Bytes request, reply;
  };
  auto exchange = [](Host& host, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      ASSERT_TRUE(WriteAll(host.fd(), Wire(0x06, step.request)));
      // A step with an empty reply only writes, as with the reboot request 95 6, whose answer is
      // the connection closing.
      if (!step.reply.empty()) {
        EXPECT_EQ(ReadBytes(host.fd(), step.reply.size() + 2), Wire(0x06, step.reply));
      }
    }
  };
  const Bytes loader = Counting(30, 1);
  const Bytes firmware = Cat({Counting(10, 2), {'V', 'D', 'E', 'V', 'F', 'W', 'V', '1', 0x2C, 0, 0, 0, 0, 0, 5, 0x14}});
  // The checksum replies carry the low 16 bits of the byte sum, high byte first.
  uint32_t loaderSum = 0, firmwareSum = 0;
  for (uint8_t b : loader) loaderSum += b;
  for (uint8_t b : firmware) firmwareSum += b;

  Host host(vdev.Port());
  ASSERT_TRUE(host.ok());
  // The steps are a query, a begin, two blocks of 26 and 4 bytes each answered with its count, a
  // checksum, then 95 2, which is echoed and followed by the link drop.
  exchange(host, {{{95, 0}, {95, 0, 0x20, 0, 0, 0, 0}},
                  {{95, 3, 1, 0x20, 0, 0, 0}, {95, 7, 0, 0, 64}},
                  {Cat({{95, 1}, Slice(loader, 0, 26)}), {95, 1, 26}},
                  {Cat({{95, 1}, Slice(loader, 26, 30)}), {95, 1, 4}},
                  {{95, 4}, {95, 7, 0, 0, 0, static_cast<uint8_t>(loaderSum >> 8), static_cast<uint8_t>(loaderSum)}},
                  {{95, 2}, {95, 2}}});
  const auto started = Clock::now();
  EXPECT_TRUE(SeesEof(host.fd()));
  Host refused(vdev.Port());
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(SeesEof(refused.fd()));
  ASSERT_TRUE(serve(host));
  // The loader must not be served before the 300 ms restart time, less some slack for timing.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(250));

  exchange(host,
           {{{95, 3, 0, 0, 1, 0, 0}, {95, 7, 0, 0, 64}},
            {Cat({{95, 1}, firmware}), {95, 1, 26}},
            {{95, 4}, {95, 7, 0, 0, 0, static_cast<uint8_t>(firmwareSum >> 8), static_cast<uint8_t>(firmwareSum)}},
            {{95, 5, 0, 26}, {95, 7, 0}},
            {{95, 6}, {}}});
  EXPECT_TRUE(SeesEof(host.fd()));
  ASSERT_TRUE(serve(host));
  // The version and info answers now carry 0x2C and 5, 0x14 from the end of the firmware image
  // that was written.
  exchange(host, {{{3, 0x47, 0x20}, {3, 7, 0, 0x2C, 0, 0, 0}}, {{73, 0xFF}, {73, 0xFF, 0, 0, 5, 0x14}}});
  host.Close();

  ASSERT_EQ(vdev.Stop(), 0);
  VdevStats stats;
  ASSERT_TRUE(vdev.Stats(&stats)) << vdev.stderrText();
  // Eleven requests: six in the loader exchange and five in the firmware one. linkDrops 2 are the
  // loader start and the reboot.
  EXPECT_EQ(stats.upgradeRequests, 11u);
  EXPECT_EQ(stats.loaderBlocks, 1u);
  EXPECT_EQ(stats.firmwareWrites, 1u);
  EXPECT_EQ(stats.loaderStarts, 1u);
  EXPECT_EQ(stats.reboots, 1u);
  EXPECT_EQ(stats.linkDrops, 2u);
  EXPECT_EQ(stats.dumpFailures, 0u);
  std::ifstream in(dump, std::ios::binary);
  const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The dump holds both images, loader first, each behind its own header. Comparing hex text makes
  // any mismatch readable.
  EXPECT_EQ(HexText(written), HexText(Cat({{'V', 'D', 'E', 'V', 'I', 'M', 'G', '1', 0, 0, 0, 2},
                                           {0x20, 0, 0, 0, 34, 0x20, 0, 0, 0},
                                           loader,
                                           {0x01, 0, 0, 0, 30, 0, 1, 0, 0},
                                           firmware})));
}

// ---------------------------------------------------------------------------------------------------------------
// Pseudo-terminal

int OpenSlave(const std::string& path) {
  // O_NOCTTY keeps the slave from becoming the test process's controlling terminal.
  return open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// The slave is used as the vdev set it up: the exchange carries 0x0A (line feed), 0x0D (carriage return) and
// 0x03 (interrupt), which a terminal not in raw mode would translate or swallow.
TEST(VdevPty, AnswersThroughTheSlaveInRawMode) {
  VdevProcess vdev({"--pty", "--module", "10", "--model", "13"});
  ASSERT_TRUE(vdev.started());
  const std::string path = vdev.PtyPath();
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << vdev.line();
  const int fd = OpenSlave(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, {0xAD, 0x00, 0x0A, 0x03, 0x03, 0x48, 0x20}));
  // Module 10 answers 0A 00 and model 13 (0x0D), so 0x0A, 0x0D and 0x03 all pass through
  // unchanged.
  EXPECT_EQ(ReadBytes(fd, 8), (Bytes{0x0A, 0x00, 0x0A, 0x04, 0x03, 0x08, 0x00, 0x0D}));
  EXPECT_TRUE(StaysQuiet(fd, 200));  // nothing echoed or added
  close(fd);
  EXPECT_EQ(vdev.Stop(), 0);
  EXPECT_NE(StatsLine(vdev.stderrText()).find("packets in 2 out 2, bad bytes 0"), std::string::npos)
      << vdev.stderrText();
}

// A serial line has no connection to drop: while the device restarts it does not answer, then it does again.
TEST(VdevPty, SilentWhileRestarting) {
  VdevProcess vdev({"--pty", "--restart-ms", "300"});
  ASSERT_TRUE(vdev.started());
  const int fd = OpenSlave(vdev.PtyPath());
  ASSERT_GE(fd, 0);
  // 95 2 is echoed, and then the device restarts; a synchronisation sent into the restart gets no
  // answer within 100 ms.
  ASSERT_TRUE(WriteAll(fd, Wire(0x06, {95, 2})));
  EXPECT_EQ(ReadBytes(fd, 4), Wire(0x06, {95, 2}));
  ASSERT_TRUE(WriteAll(fd, kSync));
  EXPECT_TRUE(StaysQuiet(fd, 100));
  Bytes answer;
  // Allows up to 50 tries of 100 ms each. bytesWhileAway counts at least the first unanswered
  // synchronisation.
  for (int attempt = 0; attempt < 50 && answer.empty(); ++attempt) {
    ASSERT_TRUE(WriteAll(fd, kSync));
    answer = ReadBytes(fd, 2, 100);
  }
  EXPECT_EQ(answer, (Bytes{0x06, 0x00}));
  close(fd);
  ASSERT_EQ(vdev.Stop(), 0);
  VdevStats stats;
  ASSERT_TRUE(vdev.Stats(&stats)) << vdev.stderrText();
  EXPECT_EQ(stats.linkDrops, 1u);
  EXPECT_GE(stats.bytesWhileAway, 2u);
}

TEST(VdevPty, HostMayCloseAndReopen) {
  VdevProcess vdev({"--pty"});
  ASSERT_TRUE(vdev.started());
  // Each round opens the slave anew, so closing it must not end the device's service.
  for (int round = 0; round < 3; ++round) {
    const int fd = OpenSlave(vdev.PtyPath());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, kSync));
    EXPECT_EQ(ReadBytes(fd, 2), (Bytes{0x06, 0x00})) << "round " << round;
    close(fd);
  }
  EXPECT_EQ(vdev.Stop(), 0);
}

TEST(VdevPty, HeartbeatsAndGarbage) {
  VdevProcess vdev({"--pty", "--heartbeat-ms", "40"});
  ASSERT_TRUE(vdev.started());
  const int fd = OpenSlave(vdev.PtyPath());
  ASSERT_GE(fd, 0);
  // The 01 00 before the synchronisation becomes "bad bytes 2". All three heartbeat answers are
  // the counter plus 2, so none of them is bad.
  ASSERT_TRUE(WriteAll(fd, {0x01, 0x00, 0xAD, 0x00}));
  ASSERT_EQ(ReadBytes(fd, 2), (Bytes{0x06, 0x00}));
  for (uint8_t v = 0; v < 3; ++v) {
    ASSERT_EQ(ReadBytes(fd, 4), (Bytes{0x06, 0x02, 0x00, v}));
    ASSERT_TRUE(WriteAll(fd, {0x06, 0x02, 0x00, static_cast<uint8_t>(v + 2)}));
  }
  ASSERT_TRUE(SyncBarrier(fd));
  close(fd);
  EXPECT_EQ(vdev.Stop(), 0);
  const std::string stats = StatsLine(vdev.stderrText());
  EXPECT_NE(stats.find("bad bytes 2"), std::string::npos) << stats;
  EXPECT_NE(stats.find("answered ok 3 bad 0"), std::string::npos) << stats;
}

// A name of 3072 bytes travels both ways through the terminal (128 packets each way, every byte value in them).
TEST(VdevPty, NameOf3072BytesBothWays) {
  VdevProcess vdev({"--pty", "--name-capacity", "3072"});
  ASSERT_TRUE(vdev.started());
  const int fd = OpenSlave(vdev.PtyPath());
  ASSERT_GE(fd, 0);
  const Bytes name = Counting(3072, 0x0A);
  ASSERT_TRUE(WriteAll(fd, BytesSet(0x06, 3, 32, 0, name)));
  EXPECT_EQ(ReadBytes(fd, 5), Wire(0x06, {3, 0xE0, 0x00}));
  ASSERT_TRUE(WriteAll(fd, Wire(0x06, {3, 0x60, 0x20})));
  std::vector<Bytes> packets;
  // 128 packets of 30 bytes each: two header bytes, then 3, 32, 0, 24 name bytes and a sequence
  // byte.
  ASSERT_TRUE(SplitPackets(ReadBytes(fd, 128 * 30), 0x06, packets));
  ASSERT_EQ(packets.size(), 128u);
  Bytes got;
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(packets[i].size(), 28u);
    // Every packet but the last has 0x80 | i; the last has i alone, so packet 127 ends in 0x7F.
    EXPECT_EQ(packets[i].back(), (i == 127 ? 0x00 : 0x80) | i);
    got = Cat({got, Slice(packets[i], 3, 27)});
  }
  EXPECT_EQ(got, name);
  // One byte more than the capacity is refused, once, after the last packet.
  ASSERT_TRUE(WriteAll(fd, BytesSet(0x06, 3, 32, 0, Counting(3073))));
  EXPECT_EQ(ReadBytes(fd, 6), Wire(0x06, {3, 0xE0, 0x80, 15}));
  EXPECT_TRUE(StaysQuiet(fd, 100));
  close(fd);
  ASSERT_EQ(vdev.Stop(), 0);
  VdevStats stats;
  ASSERT_TRUE(vdev.Stats(&stats)) << vdev.stderrText();
  // Packets in are the 128 set packets, one get and the 129 packets of the refused set.
  // entityRequests 3 counts the two sets and the get.
  EXPECT_EQ(stats.packetsIn, 128u + 1 + 129);
  EXPECT_EQ(stats.entityRequests, 3u);
  EXPECT_EQ(stats.errorReplies, 1u);
}

TEST(VdevPty, StopsOnSigint) {
  VdevProcess vdev({"--pty"});
  ASSERT_TRUE(vdev.started());
  ASSERT_EQ(kill(vdev.pid(), SIGINT), 0);
  EXPECT_EQ(vdev.Stop(), 0);  // SIGTERM on top of a finished run changes nothing
}

// ---------------------------------------------------------------------------------------------------------------
// Command line

struct UsageCase {
  // status is the expected exit code: 2 for every refusal except TcpNotIPv4, which exits with 1 as
  // the bind failure does.
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string errText;
};

class VdevUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(VdevUsage, Refused) {
  const UsageCase& c = GetParam();
  std::vector<std::string> argv = {VdevPath()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const testsupport::ProcessResult result = testsupport::RunProcess(argv, ShortRun());
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_NE(result.err.find(c.errText), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

// Modules must be even, non-zero and fit in a byte, and serials longer than eight hex digits are
// refused. Each of the dotted --version forms tried here is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, VdevUsage,
    testing::Values(UsageCase{"NoTransport", {}, 2, "exactly one of --tcp and --pty"},
                    UsageCase{"TwoTransports", {"--pty", "--tcp", "127.0.0.1:0"}, 2, "exactly one"},
                    UsageCase{"TcpWithoutPort", {"--tcp", "127.0.0.1"}, 2, "ADDRESS:PORT"},
                    UsageCase{"TcpPortTooLarge", {"--tcp", "127.0.0.1:65536"}, 2, "ADDRESS:PORT"},
                    UsageCase{"TcpNotIPv4", {"--tcp", "localhost:0"}, 1, "not an IPv4 address"},
                    UsageCase{"OddModule", {"--pty", "--module", "3"}, 2, "even and non-zero"},
                    UsageCase{"ZeroModule", {"--pty", "--module", "0"}, 2, "even and non-zero"},
                    UsageCase{"ModuleTooLarge", {"--pty", "--module", "256"}, 2, "bad --module"},
                    UsageCase{"ModelTooLarge", {"--pty", "--model", "256"}, 2, "bad --model"},
                    UsageCase{"NegativeHeartbeat", {"--pty", "--heartbeat-ms", "-5"}, 2, "bad --heartbeat-ms"},
                    UsageCase{"SerialNotHex", {"--pty", "--serial", "XYZ"}, 2, "bad --serial"},
                    UsageCase{"SerialTooLong", {"--pty", "--serial", "123456789"}, 2, "bad --serial"},
                    UsageCase{"UnknownOption", {"--pty", "--baud", "9600"}, 2, "unknown option --baud"},
                    UsageCase{"MissingValue", {"--pty", "--model"}, 2, "option --model needs a value"},
                    UsageCase{"StrayArgument", {"--pty", "extra"}, 2, "unexpected argument extra"},
                    UsageCase{"BadSlot", {"--pty", "--slot", "1:2"}, 2, "bad --slot: slot wants"},
                    UsageCase{"UnknownFault", {"--pty", "--fault", "loud"}, 2, "unknown fault \"loud\""},
                    UsageCase{"FaultWithoutItsValue", {"--pty", "--fault", "silent"}, 2, "silent wants"},
                    UsageCase{"NameOverCapacity",
                              {"--pty", "--name-capacity", "2", "--name", "abc"},
                              2,
                              "longer than the name capacity"},
                    UsageCase{"BuiltInEntity", {"--pty", "--entity", "3:0:8"}, 2, "entity 3:0:8 is built in"},
                    UsageCase{"VersionNotHex", {"--pty", "--version", "2.11.3x"}, 2, "bad --version"},
                    UsageCase{"VersionOfTwoParts", {"--pty", "--version", "2.11"}, 2, "bad --version"},
                    UsageCase{"VersionWithoutWord", {"--pty", "--version", "1.16.0"}, 2, "bad --version"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

TEST(VdevHelp, PrintsUsage) {
  // --help exits with 0 and prints its usage text on standard output.
  const testsupport::ProcessResult result = testsupport::RunProcess({VdevPath(), "--help"}, ShortRun());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.rfind("Usage: vdev", 0), 0u) << result.out;
}

}  // namespace
}  // namespace vdevtest
