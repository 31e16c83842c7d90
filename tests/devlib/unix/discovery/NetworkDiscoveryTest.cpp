// TCPIP discovery against vdev programs answering discovery questions, inside a private network namespace
// (tests/support/PrivateNetwork.h): the two ends of a veth pair are the host's interfaces, and each vdev joins the
// group on the interface of the address its link listens on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devlib/common/aDiscovery.h"
#include "devlib/common/aStream.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/RunProcess.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::kPrivateAddressA;
using testsupport::kPrivateAddressB;

using testsupport::IPv4;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What one enumeration brought: every spec handed to the callback, and the result.
struct Found {
  std::vector<linkSpec> specs;
  int result = -1;
  double seconds = 0;
};

struct Collector {
  std::vector<linkSpec> specs;
  size_t stopAfter = SIZE_MAX;
};

bool Collect(const linkSpec* spec, bool* found, void* data) {
  Collector* collector = static_cast<Collector*>(data);
  collector->specs.push_back(*spec);
  *found = true;
  return collector->specs.size() < collector->stopAfter;
}

Found EnumerateTcpip(size_t stopAfter = SIZE_MAX) {
  Collector collector;
  collector.stopAfter = stopAfter;
  const auto start = Clock::now();
  Found found;
  found.result = aDiscovery_EnumerateModules(TCPIP, Collect, &collector, IPv4("127.0.0.1"));
  found.seconds = SecondsSince(start);
  found.specs = std::move(collector.specs);
  return found;
}

struct Device {
  const char* address;
  uint32_t serial;
  uint8_t model;
  uint8_t module;
};

// A vdev on its own TCP port of the given address, answering discovery (with a fault, when given).
std::unique_ptr<vdevtest::VdevProcess> StartDevice(const Device& device, const std::string& fault = "") {
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08X", device.serial);
  std::vector<std::string> args = {
      "--tcp",   std::string(device.address) + ":0", "--serial", serial,
      "--model", std::to_string(device.model),       "--module", std::to_string(device.module)};
  if (fault.empty()) {
    args.push_back("--discovery");
  } else {
    args.push_back("--discovery-fault");
    args.push_back(fault);
  }
  auto process = std::make_unique<vdevtest::VdevProcess>(args);
  EXPECT_NE(process->Port(), 0) << "vdev did not start: " << process->line();
  return process;
}

// The discovery counters a stopped vdev reported.
struct DiscoveryCounts {
  unsigned long long questions = 0, others = 0, answers = 0, failures = 0;
};
DiscoveryCounts StopAndCount(vdevtest::VdevProcess& process) {
  EXPECT_EQ(process.Stop(), 0);
  DiscoveryCounts counts;
  const std::string& text = process.stderrText();
  const size_t at = text.rfind("vdev: discovery questions ");
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) {
    std::sscanf(text.c_str() + at,
                "vdev: discovery questions %llu, other datagrams %llu, answers sent %llu, send failures %llu",
                &counts.questions, &counts.others, &counts.answers, &counts.failures);
  }
  return counts;
}

void ExpectSpecOf(const linkSpec& spec, const Device& device, uint16_t port) {
  EXPECT_EQ(spec.type, TCPIP);
  EXPECT_EQ(spec.serialNumber, device.serial);
  EXPECT_EQ(spec.routerSerialNumber, device.serial);
  EXPECT_EQ(spec.moduleAddress, device.module);
  EXPECT_EQ(spec.routerAddress, device.module);
  EXPECT_EQ(spec.model, device.model);
  EXPECT_EQ(spec.t.ip.ipAddress, IPv4(device.address)) << "the answer's source address";
  EXPECT_EQ(spec.t.ip.ipPort, port);
  EXPECT_EQ(spec.t.serial.portName[aLINKSPEC_PORTNAME_SIZE - 1], '\0');
}

// The spec leads to the device: its link answers a synchronisation request with its module address.
void ExpectLinkAnswers(const linkSpec& spec, uint8_t module) {
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(spec.t.ip.ipAddress, spec.t.ip.ipPort, &stream), aErrNone);
  const uint8_t sync[2] = {0xAD, 0x00};
  ASSERT_EQ(aStream_Write(stream, sync, sizeof sync), aErrNone);
  uint8_t reply[2] = {};
  aErr err = aErrNotReady;
  for (int i = 0; i < 50 && err == aErrNotReady; ++i) err = aStream_Read(stream, reply, sizeof reply);
  EXPECT_EQ(err, aErrNone);
  EXPECT_EQ(reply[0], module);
  EXPECT_EQ(reply[1], 0);
  aStream_Destroy(&stream);
}

class NetworkDiscovery : public testing::Test {
 protected:
  void SetUp() override { PRIVATE_NETWORK_OR_SKIP(); }
};

const Device kFirst = {kPrivateAddressA, 0x11223344, 17, 8};
const Device kSecond = {kPrivateAddressB, 0x0F5849AB, 4, 6};

TEST_F(NetworkDiscovery, EachDeviceIsFoundOnItsInterfaceWithItsLink) {
  auto first = StartDevice(kFirst);
  auto second = StartDevice(kSecond);
  const Found found = EnumerateTcpip();
  // One question goes out through each interface and each device hears the one of its own interface.
  ASSERT_EQ(found.specs.size(), 2u);
  EXPECT_EQ(found.result, 2);
  for (const linkSpec& spec : found.specs) {
    if (spec.serialNumber == kFirst.serial) {
      ExpectSpecOf(spec, kFirst, first->Port());
    } else {
      ExpectSpecOf(spec, kSecond, second->Port());
    }
  }
  EXPECT_NE(found.specs[0].serialNumber, found.specs[1].serialNumber);
  ExpectLinkAnswers(found.specs[0], static_cast<uint8_t>(found.specs[0].moduleAddress));
  EXPECT_EQ(StopAndCount(*first).questions, 1u);
  EXPECT_EQ(StopAndCount(*second).questions, 1u);
}

TEST_F(NetworkDiscovery, ADeviceOnEveryInterfaceIsReportedOnce) {
  const Device everywhere = {"0.0.0.0", 0x7E57AB1E, 9, 2};
  auto device = StartDevice(everywhere);
  const Found found = EnumerateTcpip();
  // It answers the question of each interface; the second answer is the same device.
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.result, 1);
  const std::set<uint32_t> own = {IPv4(kPrivateAddressA), IPv4(kPrivateAddressB)};
  EXPECT_EQ(found.specs[0].serialNumber, everywhere.serial);
  EXPECT_EQ(found.specs[0].t.ip.ipPort, device->Port());
  EXPECT_TRUE(own.count(found.specs[0].t.ip.ipAddress)) << "answer from " << found.specs[0].t.ip.ipAddress;
  const DiscoveryCounts counts = StopAndCount(*device);
  EXPECT_EQ(counts.questions, 2u);
  EXPECT_EQ(counts.answers, 2u);
}

TEST_F(NetworkDiscovery, AnswersOfAnotherSizeAreIgnored) {
  const Device good = {kPrivateAddressB, 0x600D600D, 4, 6};
  const Device cut = {kPrivateAddressB, 0x5407A45E, 4, 8};
  const Device padded = {kPrivateAddressA, 0x10A6A45E, 4, 10};
  auto goodDevice = StartDevice(good);
  auto cutDevice = StartDevice(cut, "short");
  auto paddedDevice = StartDevice(padded, "long");
  const Found found = EnumerateTcpip();
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.result, 1);
  ExpectSpecOf(found.specs[0], good, goodDevice->Port());
  // Both faulty devices did answer.
  EXPECT_EQ(StopAndCount(*cutDevice).answers, 1u);
  EXPECT_EQ(StopAndCount(*paddedDevice).answers, 1u);
}

TEST_F(NetworkDiscovery, AFloodOfOneDeviceIsOneAnswer) {
  // Five thousand answers to the one question, four a millisecond, all the same device.
  auto device = StartDevice(kSecond, "flood=5000");
  const Found found = EnumerateTcpip();
  ASSERT_EQ(found.specs.size(), 1u);
  ExpectSpecOf(found.specs[0], kSecond, device->Port());
  // The repeats do not keep the search open: it ends the silence time after the device was first heard.
  EXPECT_LT(found.seconds, aDISCOVERY_TCPIP_SILENCE_MS / 1000.0 + 1.0);
}

TEST_F(NetworkDiscovery, AFloodOfDevicesIsCutAtTheLimit) {
  // Five thousand answers, each claiming a device of its own: more than enough for the limit to be reached
  // even when the receiving side falls behind for a while.
  auto device = StartDevice(kSecond, "flood=5000,distinct");
  const Found found = EnumerateTcpip();
  EXPECT_EQ(found.specs.size(), size_t{aDISCOVERY_TCPIP_MAX_ANSWERS});
  EXPECT_EQ(found.result, 255) << "the count saturates instead of wrapping round";
  EXPECT_LT(found.seconds, aDISCOVERY_TCPIP_MAX_TIME_MS / 1000.0) << "ends at the count, not at the time bound";
  std::set<uint32_t> serials;
  for (const linkSpec& spec : found.specs) serials.insert(spec.serialNumber);
  EXPECT_EQ(serials.size(), found.specs.size()) << "each device once";
}

TEST_F(NetworkDiscovery, AStreamThatNeverFallsSilentIsCutAtTheTimeBound) {
  // One new device every 25 ms for 15 s: never two seconds of silence, never the limit of devices.
  auto distinct = StartDevice(kSecond, "flood=600,every=25,distinct");
  Found found = EnumerateTcpip();
  EXPECT_GE(found.seconds, aDISCOVERY_TCPIP_MAX_TIME_MS / 1000.0 - 0.1);
  EXPECT_LT(found.seconds, aDISCOVERY_TCPIP_MAX_TIME_MS / 1000.0 + 1.5);
  EXPECT_GT(found.specs.size(), 10u);
  EXPECT_LT(found.specs.size(), 200u);
  distinct.reset();

  // The same device every 25 ms: heard once, and the search ends the silence time after that.
  auto repeating = StartDevice(kSecond, "flood=600,every=25");
  found = EnumerateTcpip();
  EXPECT_EQ(found.specs.size(), 1u);
  EXPECT_GE(found.seconds, aDISCOVERY_TCPIP_SILENCE_MS / 1000.0 - 0.1);
  EXPECT_LT(found.seconds, aDISCOVERY_TCPIP_SILENCE_MS / 1000.0 + 0.9);
}

// Datagrams that wait on the answer port from before a search asked are not its answers. A first search
// stops reading while its callback holds its first device; meanwhile records from an address of the host's
// own network queue up on the port; then a second search asks and reads them all, and takes none of them
// but the device that answered its question. The first search, which had asked before they came, takes
// them: they did arrive on the port (the test shows nothing by accident).
TEST_F(NetworkDiscovery, AnswersQueuedBeforeTheQuestionAreNotTaken) {
  auto device = StartDevice(kFirst);
  constexpr uint32_t kStray = 0x5A000000;
  constexpr int kStrays = 50;

  struct Held {
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    std::vector<uint32_t> serials;
  } held;
  auto holdFirst = [](const linkSpec* spec, bool* found, void* data) {
    Held* h = static_cast<Held*>(data);
    *found = true;
    std::unique_lock<std::mutex> guard(h->lock);
    h->serials.push_back(spec->serialNumber);
    if (h->serials.size() == 1) {
      h->holding = true;
      h->changed.notify_all();
      h->changed.wait_for(guard, std::chrono::seconds(20), [h] { return h->release; });
    }
    return true;
  };
  std::thread first([&] { aDiscovery_EnumerateModules(TCPIP, holdFirst, &held, IPv4("127.0.0.1")); });
  {
    std::unique_lock<std::mutex> guard(held.lock);
    ASSERT_TRUE(held.changed.wait_for(guard, std::chrono::seconds(10), [&] { return held.holding; }))
        << "the first search found no device";
  }

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = IPv4(kPrivateAddressB);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(aDISCOVERY_TCPIP_ANSWER_PORT);
  to.sin_addr.s_addr = IPv4(kPrivateAddressA);
  for (int i = 0; i < kStrays; ++i) {
    uint8_t record[aDISCOVERY_TCPIP_RECORD_SIZE] = {0, 6, 0x90, 0x1F};
    const uint32_t serial = kStray + i;
    std::memcpy(record + 4, &serial, sizeof serial);  // little-endian on this host, as on the wire
    ASSERT_EQ(sendto(fd, record, sizeof record, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 16);
  }
  close(fd);

  const Found second = EnumerateTcpip();
  {
    std::lock_guard<std::mutex> guard(held.lock);
    held.release = true;
    held.changed.notify_all();
  }
  first.join();
  ASSERT_EQ(second.specs.size(), 1u);
  ExpectSpecOf(second.specs[0], kFirst, device->Port());
  std::set<uint32_t> strays;
  for (uint32_t serial : held.serials) {
    if (serial >= kStray && serial < kStray + kStrays) strays.insert(serial);
  }
  EXPECT_EQ(strays.size(), size_t{kStrays}) << "the first search, asked before they came, takes them";
}

TEST_F(NetworkDiscovery, FindModuleTakesTheDeviceAskedFor) {
  auto first = StartDevice(kFirst);
  auto second = StartDevice(kSecond);
  const auto start = Clock::now();
  linkSpec* spec = aDiscovery_FindModule(TCPIP, kSecond.serial, IPv4("127.0.0.1"));
  ASSERT_NE(spec, nullptr);
  EXPECT_LT(SecondsSince(start), 1.5) << "the search stops at the device";
  ExpectSpecOf(*spec, kSecond, second->Port());
  ExpectLinkAnswers(*spec, kSecond.module);
  aLinkSpec_Destroy(&spec);

  spec = aDiscovery_FindFirstModule(TCPIP, 0);
  ASSERT_NE(spec, nullptr);
  EXPECT_TRUE(spec->serialNumber == kFirst.serial || spec->serialNumber == kSecond.serial);
  aLinkSpec_Destroy(&spec);

  EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x0BADF00D, 0), nullptr);
}

TEST_F(NetworkDiscovery, ACallbackThatStopsEndsTheSearch) {
  auto device = StartDevice(kSecond, "flood=20");
  const Found found = EnumerateTcpip(1);
  EXPECT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.result, 1);
  EXPECT_LT(found.seconds, 1.5);
}

TEST_F(NetworkDiscovery, NothingIsFoundWhenNoDeviceAnswers) {
  const Found found = EnumerateTcpip();
  EXPECT_EQ(found.result, 0);
  EXPECT_TRUE(found.specs.empty());
  // The search ends after the silence time.
  EXPECT_GE(found.seconds, aDISCOVERY_TCPIP_SILENCE_MS / 1000.0 - 0.1);
  EXPECT_LT(found.seconds, aDISCOVERY_TCPIP_SILENCE_MS / 1000.0 + 2.0);
}

TEST_F(NetworkDiscovery, InterfacesAreTheNamespacesOwn) {
  uint32_t addresses[aDISCOVERY_MAX_INTERFACES] = {};
  const uint32_t count = aDiscovery_GetIPv4Interfaces(addresses, aDISCOVERY_MAX_INTERFACES);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::set<uint32_t>(addresses, addresses + count),
            (std::set<uint32_t>{IPv4(kPrivateAddressA), IPv4(kPrivateAddressB)}));

  uint32_t one[2] = {0, 0xDEADBEEF};
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(one, 1), 1u);
  EXPECT_EQ(one[0], addresses[0]) << "the list's order";
  EXPECT_EQ(one[1], 0xDEADBEEFu);
}

// The harness itself: a whole command in a namespace of its own.
TEST(PrivateNetworkHarness, ACommandRunsInAFreshNamespace) {
  testsupport::ProcessOptions options;
  options.timeoutMs = 20000;
  const testsupport::ProcessResult shown =
      testsupport::RunProcess(testsupport::InPrivateNetwork({"/bin/sh", "-c", "ip -o -4 addr show"}), options);
  if (shown.status == 77) GTEST_SKIP() << shown.err;
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("inet 10.77.0.1/24"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("inet 10.77.0.2/24"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("inet 127.0.0.1/8"), std::string::npos) << shown.out;

  // Setting up is refused in a namespace that is not fresh: the script never changes a network it did not make.
  const testsupport::ProcessResult again =
      testsupport::RunProcess(testsupport::InPrivateNetwork({testsupport::NetnsRunPath(), "--configure"}), options);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("not a fresh network namespace"), std::string::npos) << again.err;
}

}  // namespace
