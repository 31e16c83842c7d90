// -D through the real binary: emulated USB devices in one usbsim testbed and vdev programs on TCP/IP,
// all inside a private network namespace (discovery multicasts), listed exactly as printed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/JsonSchema.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"
#include "tests/tools/vdev/VdevProcess.h"
#include "tests/updater/CliFixtures.h"

namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::TempDir;
using updatertest::Background;
using updatertest::UsbTestbed;
using vdevtest::VdevProcess;

const std::string kUpdater = UPDATER_BIN_DIR "/updater";
const std::string kProbe = UPDATER_BIN_DIR "/usbsim_probe";
const std::string kVersionLine = "Updater (Version: 2.11.3 " UPDATER_BUILD_DATE ")";
const std::string kUsbHeader = "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
const std::string kNetworkHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";

// Another program holding an emulated USB device's interface until the object goes.
class HeldUsbDevice {
 public:
  HeldUsbDevice(const UsbTestbed& testbed, const std::string& serial)
      : process_({kProbe, "hold", serial}, testbed.env()) {
    EXPECT_EQ(process_.ReadLine(), "held") << serial;
  }

 private:
  Background process_;
};

// Another host connected to a TCP device: the device serves one host at a time.
class HeldTcpDevice {
 public:
  HeldTcpDevice(const std::string& address, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
  }
  ~HeldTcpDevice() { close(fd_); }
  HeldTcpDevice(const HeldTcpDevice&) = delete;
  HeldTcpDevice& operator=(const HeldTcpDevice&) = delete;

 private:
  int fd_ = -1;
};

std::unique_ptr<VdevProcess> StartVdev(const std::string& address, std::vector<std::string> args) {
  args.insert(args.begin(), {"--tcp", address + ":0", "--discovery"});
  auto process = std::make_unique<VdevProcess>(args);
  EXPECT_NE(process->Port(), 0) << process->line();
  return process;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One command line and what it prints. The lines before `ordered` is used up are compared in order;
// devices found by USB or TCP/IP discovery come in the platform's order, so when `anyOrder` is set the
// device lines after the header are compared as a set.
struct Case {
  std::vector<std::string> args;
  std::vector<std::string> out;  // after the version line
  std::string err;
  int status;
  bool anyOrder = false;
  int timeoutMs = 90000;  // the run is killed after this and fails
};

void Check(const Case& c, const std::vector<std::string>& env) {
  std::string trace;
  for (const std::string& a : c.args) trace += a + " ";
  SCOPED_TRACE(trace);
  TempDir home;
  std::vector<std::string> argv = {kUpdater};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.insert(argv.end(), {"-i", home.path()});
  ProcessOptions options;
  options.env = env;
  options.timeoutMs = c.timeoutMs;
  const ProcessResult r = testsupport::RunProcess(argv, options);
  EXPECT_FALSE(r.timedOut) << "no end after " << c.timeoutMs << " ms";
  std::vector<std::string> expected = c.out;
  expected.insert(expected.begin(), kVersionLine);
  std::vector<std::string> got = Lines(r.out);
  // The TCP/IP device held by another host (7E570003) takes the new connection and closes it at once.
  // When the close is seen while the link starts, the connect fails (25); when it is seen only by the
  // module address question that follows, that question finds no link (11).
  for (std::string& line : got) {
    if (line == "    7E570003  [Error (11): Is someone else connected to this device?]")
      line = "    7E570003  [Error (25): Is someone else connected to this device?]";
  }
  if (c.anyOrder) {
    // Version, search line, "Discovered Devices", header: then the devices.
    constexpr size_t kFixed = 4;
    if (expected.size() > kFixed) std::sort(expected.begin() + kFixed, expected.end());
    if (got.size() > kFixed) std::sort(got.begin() + kFixed, got.end());
  }
  EXPECT_EQ(got, expected) << r.out;
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// The emulated USB devices and the TCP/IP devices of the listing tests, what the list shows for each,
// and the command lines that list one transport or the other.
TEST(DiscoverCli, ListsTheDevicesOfOneTransport) {
  PRIVATE_NETWORK_OR_SKIP();
  // Names are the devices' own bytes: escape sequences in them are shown, not obeyed.
  UsbTestbed usb({
      "serial=40F5849A,model=4,module=6,version=2B000003,build=1234,name=bench 1",
      "serial=0F5849B0,model=17,module=8,router=4,version=2F030001,build=4294967295,name=\x1b[2Jred\x07",
      // A legacy version word with a 24-bit patch part; a model without a name; an empty name.
      "serial=00000ACE,model=99,module=10,version=1A000123,build=7,name=",
      // A device that never answers on its link, and one another program holds.
      "serial=5113E470,model=5,module=12,fault=silent=173",
      "serial=DEADBEEF,model=5,module=14",
  });
  ASSERT_TRUE(usb.ready());
  HeldUsbDevice held(usb, "DEADBEEF");

  auto near = StartVdev(testsupport::kPrivateAddressA, {"--serial", "7E570001", "--model", "13", "--module", "20",
                                                        "--version", "2B000003", "--build", "99", "--name", "tcp one"});
  auto far = StartVdev(testsupport::kPrivateAddressB,
                       {"--serial", "7E570002", "--model", "21", "--module", "22", "--router", "20", "--version",
                        "2F020F00", "--build", "100000", "--name", "\x1b]0;title\x07"});
  auto busy = StartVdev(testsupport::kPrivateAddressA, {"--serial", "7E570003", "--module", "24"});
  HeldTcpDevice heldTcp(testsupport::kPrivateAddressA, busy->Port());

  const std::vector<std::string> usbList = {
      "Searching for Corvantis devices",
      "Discovered Devices: (USB)",
      kUsbHeader,
      "    40F5849A  06       00      QuadHub        2.11.3 (      1234)         bench 1",
      "    0F5849B0  08       04      AnalogIn       3.0.1 (4294967295)         \\x1B[2Jred\\x07",
      "    00000ACE  0A       00      Unknown        1.10.291 (         7)         ",
      "    5113E470  [Error (25): Is someone else connected to this device?]",
      "    DEADBEEF  [Error (25): Is someone else connected to this device?]",
  };
  const std::vector<Case> cases = {
      // Without -t: USB only (the TCP/IP devices are not listed).
      {{"-D"}, usbList, "", 0, true},
      {{"-D", "-t", "USB"}, usbList, "", 0, true},
      // RECOVER is no link type: USB.
      {{"-D", "-t", "RECOVER"}, usbList, "", 0, true},
      // -D runs before -U and ends the run.
      {{"-U", "-D", "-d", "40F5849A"}, usbList, "", 0, true},
      // -t TCP: the network only. A device another host holds shows its error, as a USB one does.
      {{"-D", "-t", "TCP"},
       {
           "Searching for Corvantis devices",
           "Discovered Devices: (TCPIP)",
           kNetworkHeader,
           "    7E570001  14       00      DataLogger     2.11.3 (        99)        [10.77.0.1]        tcp one",
           "    7E570002  16       14      MotorDrive     2.15.0 (    100000)        [10.77.0.2]        "
           "\\x1B]0;title\\x07",
           "    7E570003  [Error (25): Is someone else connected to this device?]",
       },
       "",
       0,
       true},
  };
  for (const Case& c : cases) Check(c, usb.env());
}

// A network of 100 devices that answer discovery and then never serve a host (vdev's silent=100: every other
// one's connect never completes, the rest take the connection and never answer) besides one that does. Every
// device is listed in the order it was found (the working one answered last and is read first), each silent one
// with its error: 25 when no connection could be made, 11 when the device did not answer. The reads go side by
// side and each wait of a read has its own bound, so the run takes seconds (bench_discover measures it); one that
// waited for the devices one after another (a second each, at the least) meets the process time-out.
TEST(DiscoverCli, DevicesThatNeverServeAreListedWithTheirErrors) {
  PRIVATE_NETWORK_OR_SKIP();
  constexpr uint32_t kSerial = 0x7E570100;
  constexpr uint32_t kSilent = 100;
  auto device = StartVdev(testsupport::kPrivateAddressA,
                          {"--serial", "7E570100", "--model", "13", "--module", "20", "--build", "99", "--name",
                           "working", "--discovery-fault", "silent=" + std::to_string(kSilent)});
  std::vector<std::string> out = {"Searching for Corvantis devices", "Discovered Devices: (TCPIP)", kNetworkHeader};
  for (uint32_t i = 0; i < kSilent; ++i) {
    char line[96];
    snprintf(line, sizeof line, "    %08X  [Error (%d): Is someone else connected to this device?]", kSerial + 1 + i,
             i % 2 == 0 ? 25 : 11);
    out.push_back(line);
  }
  out.push_back("    7E570100  14       00      DataLogger     2.11.3 (        99)        [10.77.0.1]        working");
  Check({{"-D", "-t", "TCP"}, out, "", 0, false, 30000}, {});
}

// A hostile host on the private network that answers discovery questions, and sends what no device would,
// from its own thread: what it sends is chosen by the table of behaviours in HostileAnswersListNoPhantom.
class HostileAnswerer {
 public:
  // Serial number ranges, one per behaviour; a listed row's serial number tells which behaviour made it.
  static constexpr uint32_t kBeforeQuestion = 0x5A000000;  // unsolicited, from before the question
  static constexpr uint32_t kNeverSilent = 0x5C000000;     // a new device every 100 ms, never ending, all at one
                                                           // address where nothing listens
  static constexpr uint32_t kNeverServes = 0x5B000000;     // endpoints that take the connection, then nothing
  static constexpr uint32_t kRepeated = 0x5D000000;        // one answer 200 times
  static constexpr uint32_t kOffNetwork = 0x5E000000;      // from an address of no asked network
  static constexpr uint32_t kImpostor = 0x5F000000;        // pointing at another device's link (two)
  static constexpr int kNeverServing = 100;
  static constexpr int kRepeats = 200;
  static constexpr int kOffNetworkAnswers = 700;

  // otherPort: a device on kPrivateAddressB that answers no discovery; workingPort: the device on
  // kPrivateAddressA that does.
  HostileAnswerer(uint16_t otherPort, uint16_t workingPort) : otherPort_(otherPort), workingPort_(workingPort) {
    question_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(question_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(9888);
    EXPECT_EQ(bind(question_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << strerror(errno);
    for (const char* address : {testsupport::kPrivateAddressA, testsupport::kPrivateAddressB}) {
      ip_mreq join{};
      inet_pton(AF_INET, "232.2.2.2", &join.imr_multiaddr);
      inet_pton(AF_INET, address, &join.imr_interface);
      EXPECT_EQ(setsockopt(question_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0) << strerror(errno);
    }
    onNetwork_ = SenderFrom(testsupport::kPrivateAddressB);
    asWorking_ = SenderFrom(testsupport::kPrivateAddressA);
    offNetwork_ = SenderFrom("127.0.0.1");
    // Each never-serving device has a listener of its own: connections complete in its backlog and nobody
    // ever reads them.
    // One more for the repeated answer.
    for (int i = 0; i <= kNeverServing; ++i) {
      const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      inet_pton(AF_INET, testsupport::kPrivateAddressB, &at.sin_addr);
      EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      EXPECT_EQ(listen(listener, 16), 0);
      socklen_t length = sizeof at;
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
      listeners_.push_back(listener);
      neverServingPorts_.push_back(ntohs(at.sin_port));
    }
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~HostileAnswerer() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    lastSent = sent_;
    for (int fd : listeners_) close(fd);
    for (int fd : {question_, onNetwork_, asWorking_, offNetwork_, stop_[0], stop_[1]}) close(fd);
  }
  HostileAnswerer(const HostileAnswerer&) = delete;
  HostileAnswerer& operator=(const HostileAnswerer&) = delete;

  // Datagrams the last answerer sent, set when it is gone.
  static inline int lastSent = 0;

 private:
  static int SenderFrom(const char* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, address, &from.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << address << ": " << strerror(errno);
    return fd;
  }

  void Send(int from, const sockaddr_in& to, uint32_t serial, uint16_t port) {
    uint8_t record[16] = {0, 6, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)};
    for (int i = 0; i < 4; ++i) record[4 + i] = static_cast<uint8_t>(serial >> (8 * i));
    record[12] = 13;
    if (sendto(from, record, sizeof record, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 16) ++sent_;
  }

  // Waits up to ms for the question socket or the stop: 1 question readable, 0 nothing, -1 stop.
  int Wait(int ms) {
    pollfd fds[2] = {{question_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return 0;
    if (fds[1].revents != 0) return -1;
    return 1;
  }

  void Run() {
    // The tool's answer port, before it asked: the host's own network address, as an answer would come.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9889);
    inet_pton(AF_INET, testsupport::kPrivateAddressA, &to.sin_addr);
    uint32_t next = 0;
    int ready = 0;
    // Unsolicited datagrams, one a millisecond, until the first question is heard. The question is looked
    // for before each one: only one sent in the very instant the question went out can follow it.
    while ((ready = Wait(0)) == 0) {
      Send(onNetwork_, to, kBeforeQuestion + next++, 2);
      if ((ready = Wait(1)) != 0) break;
    }
    if (ready < 0) return;
    sockaddr_in asker{};
    socklen_t length = sizeof asker;
    uint8_t question[64];
    if (recvfrom(question_, question, sizeof question, 0, reinterpret_cast<sockaddr*>(&asker), &length) < 0) return;
    to.sin_addr = asker.sin_addr;
    // After the question, in rounds of 50 a couple of milliseconds apart (a burst of hundreds would overflow
    // the tool's receive queue and test nothing).
    std::vector<std::function<void()>> sends;
    for (int i = 0; i < kNeverServing; ++i)
      sends.push_back([this, &to, i] { Send(onNetwork_, to, kNeverServes + i, neverServingPorts_[i]); });
    sends.push_back([this, &to] { Send(onNetwork_, to, kImpostor, otherPort_); });
    // From the working device's address, naming its port: whichever of this and the device's own answer
    // comes first, the device's is the one listed.
    sends.insert(sends.begin(), [this, &to] { Send(asWorking_, to, kImpostor + 1, workingPort_); });
    for (int i = 0; i < kRepeats; ++i)
      sends.push_back([this, &to] { Send(onNetwork_, to, kRepeated, neverServingPorts_[kNeverServing]); });
    for (int i = 0; i < kOffNetworkAnswers; ++i)
      sends.push_back([this, &to, i] { Send(offNetwork_, to, kOffNetwork + i, neverServingPorts_[0]); });
    for (size_t i = 0; i < sends.size(); ++i) {
      sends[i]();
      if (i % 50 == 49 && Wait(2) < 0) return;
    }
    // Then a new device every 100 ms until the end: the answers never fall silent.
    for (uint32_t i = 0; Wait(100) >= 0; ++i) {
      char drain[64];
      while (recv(question_, drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
      Send(onNetwork_, to, kNeverSilent + i, 1);
    }
  }

  uint16_t otherPort_;
  uint16_t workingPort_;
  int question_ = -1;
  int onNetwork_ = -1;
  int asWorking_ = -1;
  int offNetwork_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<int> listeners_;
  std::vector<uint16_t> neverServingPorts_;
  int sent_ = 0;
  std::thread thread_;
};

// -D among a thousand and more hostile datagrams and one working device (vdev). It ends within 10 s (the
// answers never fall silent; a hundred devices take the connection and never answer), lists the working
// device as it is, and lists nothing else but what answered its question from the asked network, each device
// and each address once: a device that never serves with its error. Nothing that came before the question
// (but one sent in the very instant of the question, indistinguishable from an answer), from elsewhere,
// twice, for an address already named, or for a device that turns out to be another is listed.
// bench_discover measures the run's time.
TEST(DiscoverCli, HostileAnswersListNoPhantom) {
  PRIVATE_NETWORK_OR_SKIP();
  auto device = StartVdev(testsupport::kPrivateAddressA, {"--serial", "7E570100", "--model", "13", "--module", "20",
                                                          "--build", "99", "--name", "working"});
  // One impostor's answer leads to this device, which answers no discovery itself; the other's to the working
  // device.
  auto other = std::make_unique<VdevProcess>(std::vector<std::string>{
      "--tcp", std::string(testsupport::kPrivateAddressB) + ":0", "--serial", "7E570200"});
  ASSERT_NE(other->Port(), 0) << other->line();
  using H = HostileAnswerer;
  const std::string working =
      "    7E570100  14       00      DataLogger     2.11.3 (        99)        [10.77.0.1]        working";
  struct Behaviour {
    const char* what;
    uint32_t first;  // its serial number range
    uint32_t size;
    size_t leastRows, mostRows;
    int error;  // of each row; 0: any
  };
  const std::vector<Behaviour> behaviours = {
      {"unsolicited before the question", H::kBeforeQuestion, 1u << 20, 0, 1, 0},
      {"endpoints that take the connection and never answer", H::kNeverServes, H::kNeverServing, H::kNeverServing,
       H::kNeverServing, 11},
      {"one answer sent 200 times", H::kRepeated, 1, 1, 1, 11},
      {"from an address of no asked network", H::kOffNetwork, H::kOffNetworkAnswers, 0, 0, 0},
      {"answers leading to another device", H::kImpostor, 2, 0, 0, 0},
      // A new device every 100 ms for the tool's answer window of 3 s; one address can hold only one of them.
      {"a stream that never falls silent", H::kNeverSilent, 1u << 20, 1, 1, 25},
  };

  std::string out;
  double seconds = 0;
  int sent = 0;
  {
    auto hostile = std::make_unique<HostileAnswerer>(other->Port(), device->Port());
    TempDir home;
    ProcessOptions options;
    options.timeoutMs = 60000;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = testsupport::RunProcess({kUpdater, "-D", "-t", "TCP", "-i", home.path()}, options);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    out = r.out;
    hostile.reset();
    sent = HostileAnswerer::lastSent;
  }
  EXPECT_GE(sent, 1000) << "hostile datagrams";
  EXPECT_LT(seconds, 10.0) << out;

  const std::vector<std::string> lines = Lines(out);
  ASSERT_GE(lines.size(), 4u) << out;
  EXPECT_EQ(lines[2], "Discovered Devices: (TCPIP)");
  EXPECT_EQ(lines[3], kNetworkHeader);
  std::vector<size_t> rows(behaviours.size(), 0);
  std::set<uint32_t> listed;
  bool workingListed = false;
  for (size_t i = 4; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    SCOPED_TRACE(line);
    uint32_t serial = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "    %8X", &serial), 1);
    EXPECT_TRUE(listed.insert(serial).second) << "listed twice";
    if (serial == 0x7E570100) {
      EXPECT_EQ(line, working);
      workingListed = true;
      continue;
    }
    bool known = false;
    for (size_t b = 0; b < behaviours.size(); ++b) {
      const Behaviour& behaviour = behaviours[b];
      if (serial < behaviour.first || serial - behaviour.first >= behaviour.size) continue;
      known = true;
      ++rows[b];
      int error = -1;
      EXPECT_EQ(std::sscanf(line.c_str(), "    %*8X  [Error (%d): Is someone else connected to this device?]", &error),
                1)
          << behaviour.what << ": only as a device that could not be read";
      if (behaviour.error != 0) {
        EXPECT_EQ(error, behaviour.error) << behaviour.what;
      }
    }
    EXPECT_TRUE(known) << "a device nobody played";
  }
  EXPECT_TRUE(workingListed) << out;
  for (size_t b = 0; b < behaviours.size(); ++b) {
    SCOPED_TRACE(behaviours[b].what);
    EXPECT_GE(rows[b], behaviours[b].leastRows);
    EXPECT_LE(rows[b], behaviours[b].mostRows);
  }
}

// Modules behind router devices, over USB and over TCP/IP, and routers whose network cannot be listed.
TEST(DiscoverCli, ListsTheModulesBehindARouter) {
  PRIVATE_NETWORK_OR_SKIP();
  UsbTestbed usb({
      // Bus modules at the first and last addresses probed and one beyond (254 is never probed); an I2C
      // device at the router's own address would make the router list itself if that address were
      // probed; one at 10 acknowledges the probe but is no module.
      "serial=D272031D,model=23,module=4,version=2B000003,build=555,i2c-device=4,i2c-device=10,"
      "bus-module=2:2181F0EE:17,bus-module=6:2181F0EF:5,bus-module=252:218100FC:99,bus-module=254:218100FE",
      // Refuses to give its network; held by another program.
      "serial=D2720002,model=23,module=4,bus-module=6:0000B006,fault=option-error=3:20:12",
      "serial=D2720003,model=23,module=4,bus-module=6:0000C006",
  });
  ASSERT_TRUE(usb.ready());
  HeldUsbDevice held(usb, "D2720003");
  auto router =
      StartVdev(testsupport::kPrivateAddressA, {"--serial", "7C9A0001", "--model", "23", "--module", "12", "--version",
                                                "2F030102", "--build", "77", "--bus-module", "8:7C9A0008:18"});

  // The scan reads no names: the last column stays empty.
  const std::vector<std::string> usbModules = {
      "    2181F0EE  02       04      AnalogIn       2.11.3 (       555)         ",
      "    2181F0EF  06       04      OctoHub        2.11.3 (       555)         ",
      "    218100FC  FC       04      Unknown        2.11.3 (       555)         ",
  };
  auto scan = [](const std::string& router, const char* type, const std::string& header,
                 const std::vector<std::string>& modules) {
    std::vector<std::string> out = {"Searching for Corvantis Network devices connected to " + router,
                                    std::string("Discovered Devices: (") + type + ")", header};
    out.insert(out.end(), modules.begin(), modules.end());
    return out;
  };
  auto empty = [](const std::string& router, const char* type) {
    return std::vector<std::string>{"Searching for Corvantis Network devices connected to " + router,
                                    std::string("Discovered Devices: (") + type + ")", "    No devices found."};
  };
  const std::string tcpModule =
      "    7C9A0008  08       0C      AnalogOut      3.1.2 (        77)        [10.77.0.1]        ";
  const std::vector<Case> cases = {
      // Without -t the router's transport is found first; the list has the address column.
      {{"-D", "-r", "D272031D"}, scan("D272031D", "Unknown", kNetworkHeader, usbModules), "", 0},
      {{"-D", "-t", "USB", "-r", "D272031D"}, scan("D272031D", "USB", kUsbHeader, usbModules), "", 0},
      // Over TCP/IP the modules are reached at the router's address.
      {{"-D", "-t", "TCP", "-r", "7C9A0001"}, scan("7C9A0001", "TCPIP", kNetworkHeader, {tcpModule}), "", 0},
      // Without -t, after the USB search does not find it.
      {{"-D", "-r", "7C9A0001"}, scan("7C9A0001", "Unknown", kNetworkHeader, {tcpModule}), "", 0},
      // No network could be listed: the errors, an empty list, and a failure status.
      {{"-D", "-r", "0BADF00D"}, empty("0BADF00D", "Unknown"), "Router [0BADF00D] not found\n", 1},
      {{"-D", "-t", "TCP", "-r", "D272031D"}, empty("D272031D", "TCPIP"), "Router [D272031D] not found\n", 1},
      {{"-D", "-t", "USB", "-r", "D2720002"}, empty("D2720002", "USB"), "Error 12 on route to me\n", 1},
      {{"-D", "-t", "USB", "-r", "D2720003"}, empty("D2720003", "USB"), "Error 25 on connectFromSpec\n", 1},
  };
  for (const Case& c : cases) Check(c, usb.env());
}

// A router whose bus is full: every probed address acknowledges the probe, 123 of them plain parts (EEPROMs,
// sensors) that never answer a module's question, two of them modules. The scan lists the two, over USB and
// over TCP/IP, within seconds (one at a time, the plain parts took about a second each: two minutes).
TEST(DiscoverCli, ABusFullOfPlainPartsIsScannedInSeconds) {
  PRIVATE_NETWORK_OR_SKIP();
  UsbTestbed usb({"serial=D272031D,model=23,module=4,i2c-device=2-252,bus-module=20:2181F0EE:17,"
                  "bus-module=252:218100FC:5"});
  ASSERT_TRUE(usb.ready());
  auto router = StartVdev(testsupport::kPrivateAddressA,
                          {"--serial", "7C9A0001", "--model", "23", "--module", "12", "--i2c-device", "2-252",
                           "--bus-module", "2:7C9A0002:18", "--bus-module", "40:7C9A0028:5"});
  auto scan = [](const std::string& router, const char* type, const std::vector<std::string>& modules) {
    std::vector<std::string> out = {"Searching for Corvantis Network devices connected to " + router,
                                    std::string("Discovered Devices: (") + type + ")", kNetworkHeader};
    out.insert(out.end(), modules.begin(), modules.end());
    return out;
  };
  // The bound is the run's time-out: a run killed at it fails.
  constexpr int kBoundMs = 15000;
  Check({{"-D", "-r", "D272031D"},
         scan("D272031D", "Unknown",
              {"    2181F0EE  14       04      AnalogIn       2.11.3 (      1234)         ",
               "    218100FC  FC       04      OctoHub        2.11.3 (      1234)         "}),
         "",
         0,
         false,
         kBoundMs},
        usb.env());
  Check({{"-D", "-t", "TCP", "-r", "7C9A0001"},
         scan("7C9A0001", "TCPIP",
              {"    7C9A0002  02       0C      AnalogOut      2.11.3 (      1234)        [10.77.0.1]        ",
               "    7C9A0028  28       0C      OctoHub        2.11.3 (      1234)        [10.77.0.1]        "}),
         "",
         0,
         false,
         kBoundMs},
        {});
}

// --json: the same lists as one document on standard output, valid against its schema; read devices with
// their columns, one that could not be read with its error, a TCP/IP device with its address, a router's
// modules with their bus addresses, and an empty list.
TEST(DiscoverCli, JsonDocument) {
  PRIVATE_NETWORK_OR_SKIP();
  UsbTestbed usb({
      "serial=40F5849A,model=4,module=6,version=2B000003,build=1234,name=bench 1",
      "serial=5113E470,model=5,module=12,fault=silent=173",
      "serial=D272031D,model=23,module=4,version=2B000003,build=555,bus-module=6:2181F0EF:5,name=router",
  });
  ASSERT_TRUE(usb.ready());
  auto tcp = StartVdev(testsupport::kPrivateAddressA, {"--serial", "7E570001", "--model", "13", "--module", "20",
                                                       "--version", "2B000003", "--build", "99", "--name", "tcp one"});
  auto runStatus = [&](std::vector<std::string> args) {
    TempDir home;
    args.insert(args.begin(), kUpdater);
    args.insert(args.end(), {"--json", "-i", home.path()});
    ProcessOptions options;
    options.env = usb.env();
    options.timeoutMs = 90000;
    return testsupport::RunProcess(args, options);
  };
  auto run = [&](std::vector<std::string> args) {
    ProcessResult r = runStatus(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The text list went to standard error.
    EXPECT_NE(r.err.find("Discovered Devices: ("), std::string::npos) << r.err;
    return r.out;
  };
  auto sortedDevices = [](nlohmann::json devices) {
    std::sort(devices.begin(), devices.end(),
              [](const nlohmann::json& a, const nlohmann::json& b) { return a["serial_number"] < b["serial_number"]; });
    return devices;
  };

  std::string out = run({"-D"});
  EXPECT_VALID_UPDATER_JSON(out);
  nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  EXPECT_EQ(doc["discover"]["transport"], "USB");
  EXPECT_EQ(doc["discover"]["router"], nullptr);
  EXPECT_EQ(sortedDevices(doc["discover"]["devices"]), nlohmann::json::parse(R"([
      {"serial_number":"40F5849A","module_address":6,"router_address":0,"model":"QuadHub","model_number":4,
       "firmware_version":"2.11.3","build":1234,"name":"bench 1"},
      {"serial_number":"5113E470","error":25},
      {"serial_number":"D272031D","module_address":4,"router_address":0,"model":"LinkRouter","model_number":23,
       "firmware_version":"2.11.3","build":555,"name":"router"}])"));

  out = run({"-D", "-t", "TCP"});
  EXPECT_VALID_UPDATER_JSON(out);
  doc = nlohmann::json::parse(out, nullptr, false);
  EXPECT_EQ(doc["discover"]["transport"], "TCPIP");
  ASSERT_EQ(doc["discover"]["devices"].size(), 1u) << out;
  EXPECT_EQ(doc["discover"]["devices"][0]["ip_address"], testsupport::kPrivateAddressA);
  EXPECT_EQ(doc["discover"]["devices"][0]["name"], "tcp one");

  out = run({"-D", "-r", "D272031D", "-t", "USB"});
  EXPECT_VALID_UPDATER_JSON(out);
  doc = nlohmann::json::parse(out, nullptr, false);
  EXPECT_EQ(doc["discover"]["router"], "D272031D");
  ASSERT_EQ(doc["discover"]["devices"].size(), 1u) << out;
  EXPECT_EQ(doc["discover"]["devices"][0]["serial_number"], "2181F0EF");
  EXPECT_EQ(doc["discover"]["devices"][0]["network_address"], 6);

  // A router that is not there: exit 1, its error, and no document.
  ProcessResult missing = runStatus({"-D", "-r", "12345678", "-t", "USB"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("Router [12345678] not found\n"), std::string::npos) << missing.err;
}

// Names longer than the 32-byte field the list has for them: the device is listed as any other, with its name as
// far as the field holds it (escaped as every text from outside); --json gives the version and that name.
TEST(DiscoverCli, LongNamesAreShownAsFarAsTheFieldHoldsThem) {
  PRIVATE_NETWORK_OR_SKIP();
  struct Device {
    std::string serial;
    std::string name;
    std::string capacity;  // --name-capacity
    std::string shown;     // the list's last column
  };
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::vector<Device> devices = {
      {"4E000001", alphabet.substr(0, 32), "4096", alphabet.substr(0, 32)},
      {"4E000002", alphabet.substr(0, 33), "4096", alphabet.substr(0, 32)},
      {"4E000003", std::string(3000, 'n'), "4096", std::string(32, 'n')},
      {"4E000004", std::string(60000, 'w'), "65536", std::string(32, 'w')},
      // The field ends inside an escape sequence: the bytes kept are shown escaped.
      {"4E000005", std::string(29, '.') + "\x1b[2J and more", "4096", std::string(29, '.') + "\\x1B[2"},
  };
  std::vector<std::unique_ptr<VdevProcess>> running;
  std::vector<std::string> rows;
  for (const Device& d : devices) {
    running.push_back(
        StartVdev(testsupport::kPrivateAddressB, {"--serial", d.serial, "--model", "13", "--module", "20", "--build",
                                                  "99", "--name", d.name, "--name-capacity", d.capacity}));
    rows.push_back("    " + d.serial +
                   "  14       00      DataLogger     2.11.3 (        99)        [10.77.0.2]        " + d.shown);
  }
  std::vector<std::string> out = {"Searching for Corvantis devices", "Discovered Devices: (TCPIP)", kNetworkHeader};
  out.insert(out.end(), rows.begin(), rows.end());
  Check({{"-D", "-t", "TCP"}, out, "", 0, true}, {});

  TempDir home;
  ProcessOptions options;
  options.timeoutMs = 90000;
  const ProcessResult r = testsupport::RunProcess({kUpdater, "-D", "-t", "TCP", "--json", "-i", home.path()}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_VALID_UPDATER_JSON(r.out);
  const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_EQ(doc["discover"]["devices"].size(), devices.size()) << r.out;
  for (const nlohmann::json& entry : doc["discover"]["devices"]) {
    SCOPED_TRACE(entry.dump());
    EXPECT_FALSE(entry.contains("error"));
    EXPECT_EQ(entry["firmware_version"], "2.11.3");
    EXPECT_EQ(entry["build"], 99);
    const std::string serial = entry["serial_number"];
    const auto device =
        std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.serial == serial; });
    ASSERT_NE(device, devices.end());
    EXPECT_EQ(entry["name"], device->name.substr(0, 32));
  }
}

// A user the system does not let open the devices (no udev rule, not in plugdev): the devices are not
// listed, and the tool says why and what to do instead of only "No devices found.".
TEST(DiscoverCli, DevicesRefusedToTheUserAreExplained) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  PRIVATE_NETWORK_OR_SKIP();
  UsbTestbed usb({"serial=40F5849A,model=4,module=6,name=bench 1", "serial=0F5849B0,model=17,module=8"});
  ASSERT_TRUE(usb.ready());
  ASSERT_TRUE(updatertest::RestrictDeviceNodes(usb));
  namespace fs = std::filesystem;
  TempDir home;
  fs::permissions(home.path(), fs::perms::all, fs::perm_options::add);
  ProcessOptions options;
  options.env = usb.env();
  options.uid = 54321;
  options.timeoutMs = 90000;
  ProcessResult r = testsupport::RunProcess({kUpdater, "-D", "-i", home.path()}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("    No devices found.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("Permission denied: 2 device(s) on USB could not be opened and are not listed\n", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("/usr/lib/udev/rules.d/60-updater.rules"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("plugdev"), std::string::npos) << r.err;

  // Root is not refused: the same devices are listed, without the advice.
  r = testsupport::RunProcess({kUpdater, "-D", "-i", home.path()}, [&] {
    ProcessOptions asRoot;
    asRoot.env = usb.env();
    asRoot.timeoutMs = 90000;
    return asRoot;
  }());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("40F5849A"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << r.err;
}

}  // namespace
