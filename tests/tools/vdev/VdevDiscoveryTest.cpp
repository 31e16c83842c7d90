// vdev's answers to network discovery, checked byte by byte against the record as the wire carries it, inside a
// private network namespace (tests/support/PrivateNetwork.h).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/PrivateNetwork.h"
#include "tests/support/RunProcess.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace vdevtest {
namespace {

using testsupport::kPrivateAddressA;
using testsupport::kPrivateAddressB;

// Sixteen bytes with 1 first and zeros after: the only datagram in these tests that the device
// answers. In OnlyQuestionsOnItsOwnInterfaceAreAnswered, a 15-byte datagram and a 16-byte one that
// starts with 2 are counted as other datagrams instead.
const Bytes kQuestion = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The host's side: a socket on the answer port, and questions sent to the group through one interface.
class Asker {
 public:
  // Binds port 9889 on every local address, since the zeroed sockaddr leaves INADDR_ANY, so
  // answers coming in through either private interface reach it. SO_REUSEADDR is set before bind
  // so the Asker of the next test, or of the next loop case, can take the port again at once after
  // this one closes. ok_ stays false when socket or bind fails.
  Asker() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(9889);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~Asker() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  // Sends bytes to 232.2.2.2:9888 through the interface with that address.
  bool Ask(const char* through, const Bytes& bytes) const {
    // Uses a fresh socket each time. IP_MULTICAST_IF picks the outgoing interface by its address,
    // which is how a question is made to arrive on one interface and not the other. Returns true
    // only when the whole datagram was sent.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr address{};
    inet_pton(AF_INET, through, &address);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(9888);
    inet_pton(AF_INET, "232.2.2.2", &group.sin_addr);
    const ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    close(fd);
    return sent == static_cast<ssize_t>(bytes.size());
  }

  struct Answer {
    Bytes bytes;
    std::string from;
  };
  // The answers that arrive until waitMs pass without one.
  std::vector<Answer> Answers(int waitMs) const {
    // Each poll waits up to waitMs from the previous answer, so the call lasts at least waitMs
    // after the last answer and a late extra answer is still counted. A datagram longer than the
    // 256-byte buffer is received cut to 256 bytes.
    std::vector<Answer> answers;
    for (;;) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) break;
      uint8_t buffer[256];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) break;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      answers.push_back({Bytes(buffer, buffer + got), text});
    }
    return answers;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The answer record as the wire carries it: module 8, the port, serial 40F5849A, model 17, little-endian.
Bytes ExpectedRecord(uint16_t port) {
  // Sixteen bytes: 0, the module 8, the port low byte first, the serial 40F5849A as 9A 84 F5 40,
  // four zeros, the model 17 as two bytes low first, and two zeros. For port 0x1234, bytes 2 and 3
  // are 0x34 and 0x12.
  return {0, 8, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8), 0x9A, 0x84, 0xF5, 0x40, 0, 0, 0, 0, 17, 0,
          0, 0};
}

// Port 0 lets vdev pick a free port, which the tests read back through Port() from its
// announcement; the discovery options go last.
std::vector<std::string> DeviceArgs(const char* address, const std::vector<std::string>& discovery) {
  std::vector<std::string> args = {
      "--tcp", std::string(address) + ":0", "--serial", "40F5849A", "--model", "17", "--module", "8"};
  args.insert(args.end(), discovery.begin(), discovery.end());
  return args;
}

class VdevDiscovery : public testing::Test {
 protected:
  void SetUp() override { PRIVATE_NETWORK_OR_SKIP(); }
};

TEST_F(VdevDiscovery, AQuestionGetsTheRecordFromTheDevicesAddress) {
  VdevProcess vdev(DeviceArgs(kPrivateAddressB, {"--discovery"}));
  ASSERT_NE(vdev.Port(), 0) << vdev.line();
  Asker asker;
  ASSERT_TRUE(asker.ok());
  ASSERT_TRUE(asker.Ask(kPrivateAddressB, kQuestion));
  const auto answers = asker.Answers(1000);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].bytes, ExpectedRecord(vdev.Port()));
  EXPECT_EQ(answers[0].from, kPrivateAddressB);
}

TEST_F(VdevDiscovery, OnlyQuestionsOnItsOwnInterfaceAreAnswered) {
  VdevProcess vdev(DeviceArgs(kPrivateAddressB, {"--discovery"}));
  ASSERT_NE(vdev.Port(), 0) << vdev.line();
  Asker asker;
  ASSERT_TRUE(asker.ok());
  // The question sent through A must get no answer. The 15-byte datagram and the one starting with
  // 2 do reach the device, but they are not questions. The stats line checked below counts 1
  // question and 2 other datagrams, so the datagram sent through A shows in neither count.
  ASSERT_TRUE(asker.Ask(kPrivateAddressA, kQuestion));
  ASSERT_TRUE(asker.Ask(kPrivateAddressB, Bytes(15, 1)));
  ASSERT_TRUE(asker.Ask(kPrivateAddressB, Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(asker.Ask(kPrivateAddressB, kQuestion));
  EXPECT_EQ(asker.Answers(500).size(), 1u);
  // The counters are printed on standard error when the program ends, so Stop has to come before
  // the search.
  ASSERT_EQ(vdev.Stop(), 0);
  EXPECT_NE(vdev.stderrText().find("vdev: discovery questions 1, other datagrams 2, answers sent 1"), std::string::npos)
      << vdev.stderrText();
}

TEST_F(VdevDiscovery, DevicesOnOneAddressAllAnswer) {
  VdevProcess first(DeviceArgs(kPrivateAddressB, {"--discovery"}));
  // This device has no --module or --model, so only its serial differs from the first one's; port
  // 0 gives each device its own port on the same address.
  VdevProcess second({"--tcp", std::string(kPrivateAddressB) + ":0", "--serial", "0F5849AB", "--discovery"});
  ASSERT_NE(first.Port(), 0) << first.line();
  ASSERT_NE(second.Port(), 0) << second.line();
  Asker asker;
  ASSERT_TRUE(asker.ok());
  ASSERT_TRUE(asker.Ask(kPrivateAddressB, kQuestion));
  std::set<Bytes> serials;
  for (const auto& answer : asker.Answers(1000))
    serials.insert(Bytes(answer.bytes.begin() + 4, answer.bytes.begin() + 8));
  EXPECT_EQ(serials, (std::set<Bytes>{{0x9A, 0x84, 0xF5, 0x40}, {0xAB, 0x49, 0x58, 0x0F}}));
}

TEST_F(VdevDiscovery, FaultsShapeTheAnswers) {
  struct Case {
    std::string fault;
    size_t answers;
    size_t size;  // of each
  };
  // short cuts the record to 12 bytes, long pads it to 20, and flood=N sends N copies of the
  // 16-byte record. With every=50 the two copies must still come less than 500 ms apart, or
  // Answers stops before the second one.
  const std::vector<Case> cases = {{"short", 1, 12}, {"long", 1, 20}, {"flood=3", 3, 16}, {"flood=2,every=50", 2, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    VdevProcess vdev(DeviceArgs(kPrivateAddressB, {"--discovery-fault", c.fault}));
    ASSERT_NE(vdev.Port(), 0) << vdev.line();
    Asker asker;
    ASSERT_TRUE(asker.ok());
    ASSERT_TRUE(asker.Ask(kPrivateAddressB, kQuestion));
    const auto answers = asker.Answers(500);
    ASSERT_EQ(answers.size(), c.answers);
    Bytes expected = ExpectedRecord(vdev.Port());
    // resize truncates for short and appends zero bytes for long, so one expected record serves
    // each case.
    expected.resize(c.size, 0);
    for (const auto& answer : answers) EXPECT_EQ(answer.bytes, expected);
  }
}

// flood=N,distinct: answer i claims serial number + 1 + i, with the device's own port and address otherwise.
TEST_F(VdevDiscovery, ADistinctFloodClaimsANewDeviceEachTime) {
  // The same fault in three spellings: the order of every= and distinct after flood= must not
  // change the answers. Each const char* is copied into the string.
  for (const std::string fault : {"flood=3,distinct", "flood=3,every=20,distinct", "flood=3,distinct,every=20"}) {
    SCOPED_TRACE(fault);
    VdevProcess vdev(DeviceArgs(kPrivateAddressB, {"--discovery-fault", fault}));
    ASSERT_NE(vdev.Port(), 0) << vdev.line();
    Asker asker;
    ASSERT_TRUE(asker.ok());
    ASSERT_TRUE(asker.Ask(kPrivateAddressB, kQuestion));
    const auto answers = asker.Answers(500);
    ASSERT_EQ(answers.size(), 3u);
    for (size_t i = 0; i < answers.size(); ++i) {
      Bytes expected = ExpectedRecord(vdev.Port());
      // Starting from the serial's low byte 0x9A this gives 0x9B, 0x9C and 0x9D; with no carry,
      // bytes 5 to 7 keep their values.
      expected[4] = static_cast<uint8_t>(expected[4] + 1 + i);  // 0x9A + 1 + i: no carry
      EXPECT_EQ(answers[i].bytes, expected) << "answer " << i;
    }
  }
}

// Connects to address:port without waiting; the descriptor, or -1.
int ConnectWithoutWaiting(const char* address, uint16_t port) {
  // The socket is non-blocking, so connect returns at once. EINPROGRESS means the handshake is
  // still pending, and the descriptor is handed back for Completes to watch. Any other connect
  // error closes the socket and gives -1.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the connection of fd completes within waitMs.
bool Completes(int fd, int waitMs) {
  // POLLOUT is reported both when the connection succeeds and when it fails, so SO_ERROR decides.
  // A poll time-out, a poll error or a pending socket error each give false.
  pollfd p = {fd, POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  return poll(&p, 1, waitMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// silent=N: the records of N devices of their own (serial numbers after the device's, ports of their own on its
// address) come before the device's record; every other one of them never takes a connection, the rest take it
// and never answer.
TEST_F(VdevDiscovery, SilentDevicesAnswerFirstAndNeverServe) {
  VdevProcess vdev(DeviceArgs(kPrivateAddressB, {"--discovery-fault", "silent=4"}));
  ASSERT_NE(vdev.Port(), 0) << vdev.line();
  Asker asker;
  ASSERT_TRUE(asker.ok());
  ASSERT_TRUE(asker.Ask(kPrivateAddressB, kQuestion));
  const auto answers = asker.Answers(1000);
  // There are four silent records plus the device's own, which comes last at index 4.
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[4].bytes, ExpectedRecord(vdev.Port()));
  // The set is seeded with the device's port, so a silent record that reuses it, or reuses another
  // silent record's port, fails the insert.
  std::set<uint16_t> ports = {vdev.Port()};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Bytes& record = answers[i].bytes;
    ASSERT_EQ(record.size(), 16u);
    EXPECT_EQ(answers[i].from, kPrivateAddressB);
    // The port is stored low byte first, as ExpectedRecord writes it: bytes 0x34 and 0x12 give
    // 0x1234.
    const uint16_t port = static_cast<uint16_t>(record[2] | record[3] << 8);
    EXPECT_TRUE(ports.insert(port).second) << port;
    Bytes expected = ExpectedRecord(port);
    expected[4] = static_cast<uint8_t>(0x9A + 1 + i);  // serial 40F5849A + 1 + i
    EXPECT_EQ(record, expected);

    const int fd = ConnectWithoutWaiting(kPrivateAddressB, port);
    ASSERT_GE(fd, 0);
    // For even i (0 and 2) the connection never completes within 300 ms. For odd i (1 and 3) it
    // completes, but a synchronisation request gets no reply for 300 ms.
    if (i % 2 == 0) {
      EXPECT_FALSE(Completes(fd, 300));
    } else {
      ASSERT_TRUE(Completes(fd, 5000));
      EXPECT_TRUE(WriteAll(fd, {0xAD, 0x00}));
      EXPECT_TRUE(StaysQuiet(fd, 300));
    }
    close(fd);
  }
  // The device itself serves a host as ever.
  const int fd = ConnectWithoutWaiting(kPrivateAddressB, vdev.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Completes(fd, 5000));
  EXPECT_TRUE(WriteAll(fd, {0xAD, 0x00}));
  // The synchronisation answer starts with the device's module address, which is 8 here.
  EXPECT_EQ(ReadBytes(fd, 2), (Bytes{8, 0}));
  close(fd);
}

// There is no status field: every refusal in this suite must exit with 2.
struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  std::string errText;
};

class VdevDiscoveryUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(VdevDiscoveryUsage, Refused) {
  const UsageCase& c = GetParam();
  std::vector<std::string> argv = {VdevPath()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  testsupport::ProcessOptions options;
  options.timeoutMs = 10000;
  const testsupport::ProcessResult result = testsupport::RunProcess(argv, options);
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find(c.errText), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

// flood= needs a count above 0 and every= a value above 0, and no key may repeat or be unknown.
// silent=1001 is refused, while silent=4 runs in the test above. A fault given without --tcp gets
// the same message as --discovery without --tcp.
INSTANTIATE_TEST_SUITE_P(
    Cases, VdevDiscoveryUsage,
    testing::Values(
        UsageCase{"WithoutTcp", {"--pty", "--discovery"}, "--discovery needs --tcp"},
        UsageCase{"FaultWithoutTcp", {"--pty", "--discovery-fault", "short"}, "--discovery needs --tcp"},
        UsageCase{"UnknownFault", {"--tcp", "127.0.0.1:0", "--discovery-fault", "slow"}, "unknown --discovery-fault"},
        UsageCase{"FloodOfNone", {"--tcp", "127.0.0.1:0", "--discovery-fault", "flood=0"}, "bad --discovery-fault"},
        UsageCase{"FloodNotANumber", {"--tcp", "127.0.0.1:0", "--discovery-fault", "flood=x"}, "bad --discovery-fault"},
        UsageCase{"FloodEveryZero",
                  {"--tcp", "127.0.0.1:0", "--discovery-fault", "flood=5,every=0"},
                  "bad --discovery-fault"},
        UsageCase{
            "FloodOtherKey", {"--tcp", "127.0.0.1:0", "--discovery-fault", "flood=5,each=3"}, "bad --discovery-fault"},
        UsageCase{"FloodDistinctTwice",
                  {"--tcp", "127.0.0.1:0", "--discovery-fault", "flood=5,distinct,distinct"},
                  "bad --discovery-fault"},
        UsageCase{"FloodEveryTwice",
                  {"--tcp", "127.0.0.1:0", "--discovery-fault", "flood=5,every=3,every=4"},
                  "bad --discovery-fault"},
        UsageCase{"SilentNone", {"--tcp", "127.0.0.1:0", "--discovery-fault", "silent=0"}, "bad --discovery-fault"},
        UsageCase{
            "SilentTooMany", {"--tcp", "127.0.0.1:0", "--discovery-fault", "silent=1001"}, "bad --discovery-fault"},
        UsageCase{"FaultMissingValue", {"--tcp", "127.0.0.1:0", "--discovery-fault"}, "needs a value"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vdevtest
