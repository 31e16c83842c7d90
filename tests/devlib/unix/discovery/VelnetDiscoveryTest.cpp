// The searches for link-sharing servers (VELNET) against real servers sharing vdev programs' links,
// inside a private network namespace (tests/support/PrivateNetwork.h): the loopback multicast
// search over the servers' slots and the beacon search on the veth pair. Plus the beacon-interface
// lock the searches and the servers share.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devlib/Module.h"
#include "devlib/common/aBeaconInterface.h"
#include "devlib/common/aDiscovery.h"
#include "devlib/common/aLink.h"
#include "devlib/common/aServer.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using Halvorix::Corvantis::Module;
using testsupport::kPrivateAddressA;

using testsupport::IPv4;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Collector {
  std::vector<linkSpec> specs;
  size_t stopAfter = SIZE_MAX;
};

bool Collect(const linkSpec* spec, bool* found, void* data) {
  auto* collector = static_cast<Collector*>(data);
  collector->specs.push_back(*spec);
  *found = true;
  return collector->specs.size() < collector->stopAfter;
}

struct Found {
  std::vector<linkSpec> specs;
  int result = -1;
  double seconds = 0;
};

Found Search(uint32_t networkInterface, size_t stopAfter = SIZE_MAX) {
  Collector collector;
  collector.stopAfter = stopAfter;
  const auto start = Clock::now();
  Found found;
  found.result = aDiscovery_Enumerate_VelnetModules(Collect, &collector, networkInterface);
  found.seconds = SecondsSince(start);
  found.specs = std::move(collector.specs);
  return found;
}

// One vdev program on TCP loopback and a link-sharing server for its link in this process.
struct SharedDevice {
  uint32_t serial = 0;
  uint8_t model = 0;
  std::unique_ptr<vdevtest::VdevProcess> device;
  uint32_t client = 0;  // the client link aLink_ShareLink returned; it owns the served link
  uint16_t port = 0;
  uint32_t interface = 0;
  ~SharedDevice() {
    if (client != 0) aLink_Destroy(&client);
  }
};

std::unique_ptr<SharedDevice> Share(uint32_t serial, uint8_t model, uint32_t interface, uint8_t localOnly) {
  auto shared = std::make_unique<SharedDevice>();
  shared->serial = serial;
  shared->model = model;
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  shared->device = std::make_unique<vdevtest::VdevProcess>(
      std::vector<std::string>{"--tcp", "127.0.0.1:0", "--serial", text, "--model", std::to_string(model)});
  EXPECT_NE(shared->device->Port(), 0) << "vdev did not start: " << shared->device->line();
  const uint32_t served = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), shared->device->Port());
  EXPECT_NE(served, 0u);
  shared->interface = interface;
  shared->client = served == 0 ? 0 : aLink_ShareLink(served, &shared->port, &shared->interface, localOnly);
  EXPECT_NE(shared->client, 0u);
  return shared;
}

// A responder of our own in one slot, answering every question with a given spec: what a server
// elsewhere, or a faulty one, would send. It waits on its socket and on a stop signal.
class FakeResponder {
 public:
  FakeResponder(int slot, const linkSpec& answer) : answer_(answer), stop_(eventfd(0, EFD_CLOEXEC)) {
    question_ = aMulticast_Create(0, IPv4(aDISCOVERY_VELNET_GROUP), aDISCOVERY_VELNET_QUESTION_PORT + slot, false);
    sender_ = aMulticast_Create(0, IPv4(aDISCOVERY_VELNET_GROUP), aDISCOVERY_VELNET_ANSWER_PORT + slot, true);
    if (ok()) thread_ = std::thread([this] { Run(); });
  }
  ~FakeResponder() {
    const uint64_t one = 1;
    if (thread_.joinable()) {
      EXPECT_EQ(write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
      thread_.join();
    }
    aMulticast_Destroy(&question_);
    aMulticast_Destroy(&sender_);
    close(stop_);
  }
  bool ok() const { return question_ != nullptr && sender_ != nullptr && stop_ >= 0; }

 private:
  void Run() {
    for (;;) {
      pollfd waits[2] = {{stop_, POLLIN, 0}, {aMulticast_Descriptor(question_), POLLIN, 0}};
      if (poll(waits, 2, 10000) <= 0 || (waits[0].revents & POLLIN) != 0) return;
      uint32_t asked = 0;
      if (aMulticast_Receive(question_, &asked, sizeof asked) == sizeof asked && asked == aDISCOVERY_VELNET_QUESTION) {
        aMulticast_Send(sender_, &answer_, sizeof answer_);
      }
    }
  }
  linkSpec answer_;
  int stop_;
  aMulticast* question_ = nullptr;
  aMulticast* sender_ = nullptr;
  std::thread thread_;
};

linkSpec ServerSpec(uint32_t serial, uint8_t model, const char* address, uint16_t port) {
  linkSpec spec{};
  spec.type = VELNET;
  spec.serialNumber = serial;
  spec.model = model;
  spec.t.ip.ipAddress = IPv4(address);
  spec.t.ip.ipPort = port;
  return spec;
}

class VelnetSearch : public testing::Test {
 protected:
  void SetUp() override { PRIVATE_NETWORK_OR_SKIP(); }
};

TEST_F(VelnetSearch, NothingServedIsFoundAtOnce) {
  for (uint32_t local : {0u, IPv4("127.0.0.1")}) {
    const Found found = Search(local);
    EXPECT_EQ(found.result, 0);
    EXPECT_TRUE(found.specs.empty());
    EXPECT_LT(found.seconds, 1.0) << "free slots cost no waiting";
  }
}

// Three servers in slots 0 to 2, a server that does not know its model yet in slot 3, and in
// slots 4 and 5 answers a local search must pass over: a server on another address, and a second
// answer for a serial number already found.
TEST_F(VelnetSearch, LoopbackFindsEachServerOnce) {
  std::vector<std::unique_ptr<SharedDevice>> servers;
  const std::pair<uint32_t, uint8_t> devices[] = {{0x11111111, 4}, {0x22222222, 17}, {0x33333333, 9}};
  for (const auto& [serial, model] : devices) servers.push_back(Share(serial, model, 0, 1));
  for (const auto& s : servers) ASSERT_NE(s->client, 0u);

  // Served, but its model is never stored.
  vdevtest::VdevProcess quiet({"--tcp", "127.0.0.1:0", "--serial", "44444444"});
  ASSERT_NE(quiet.Port(), 0);
  uint32_t quietLink = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), quiet.Port());
  ASSERT_NE(quietLink, 0u);
  aServer* modelless = aServer_Create(quietLink, 0, 1);
  ASSERT_NE(modelless, nullptr);
  ASSERT_EQ(aServer_Start(modelless), aErrNone);
  aServer_SetSerialNumber(modelless, 0x44444444);

  FakeResponder elsewhere(4, ServerSpec(0x55555555, 4, kPrivateAddressA, 4000));
  FakeResponder again(5, ServerSpec(0x22222222, 17, "127.0.0.1", 4001));
  ASSERT_TRUE(elsewhere.ok() && again.ok());

  const Found found = Search(IPv4("127.0.0.1"));
  ASSERT_EQ(found.specs.size(), servers.size());
  EXPECT_EQ(found.result, 3);
  for (size_t i = 0; i < servers.size(); ++i) {
    const linkSpec& spec = found.specs[i];  // slot order: the servers took slots 0, 1 and 2 in turn
    EXPECT_EQ(spec.type, VELNET);
    EXPECT_EQ(spec.serialNumber, servers[i]->serial);
    EXPECT_EQ(spec.model, servers[i]->model);
    EXPECT_EQ(spec.t.ip.ipAddress, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(spec.t.ip.ipPort, servers[i]->port);
    EXPECT_EQ(spec.moduleAddress, 0u);
  }
  // Only the modelless server's slot waits out its second; the answers come at once.
  EXPECT_LT(found.seconds, 2.5);

  // A callback that stops at the first server ends the search there.
  const Found first = Search(0, 1);
  ASSERT_EQ(first.specs.size(), 1u);
  EXPECT_EQ(first.result, 1);
  EXPECT_EQ(first.specs[0].serialNumber, servers[0]->serial);
  EXPECT_LT(first.seconds, 0.9);

  // Discovery and connect by serial number reaches the device through its server.
  Module module(6, 0);
  ASSERT_EQ(module.discoverAndConnect(VELNET, 0x33333333), aErrNone);
  uint32_t build = 0;
  EXPECT_EQ(module.getBuild(&build), aErrNone);
  linkSpec used{};
  ASSERT_EQ(module.getLinkSpecifier(&used), aErrNone);
  EXPECT_EQ(used.t.ip.ipPort, servers[2]->port);
  EXPECT_EQ(module.disconnect(), aErrNone);
  Module nobody(6, 0);
  EXPECT_EQ(nobody.discoverAndConnect(VELNET, 0x44444444), aErrNotFound);

  aServer_Destroy(&modelless);
  aLink_Destroy(&quietLink);
}

TEST_F(VelnetSearch, BeaconFindsAServerOnTheInterface) {
  auto server = Share(0x0BEAC0B5, 17, IPv4(kPrivateAddressA), 0);
  ASSERT_NE(server->client, 0u);
  EXPECT_EQ(server->interface, IPv4(kPrivateAddressA));
  // A setting of the program's own, which the search must leave as it found it.
  ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
  zBeaconInterface_unlock();
  const std::string before = zBeaconInterface_get();

  const Found found = Search(IPv4(kPrivateAddressA));
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.result, 1);
  const linkSpec& spec = found.specs[0];
  EXPECT_EQ(spec.type, VELNET);
  EXPECT_EQ(spec.serialNumber, 0x0BEAC0B5u);
  EXPECT_EQ(spec.model, 17u);
  EXPECT_EQ(spec.t.ip.ipAddress, IPv4(kPrivateAddressA));
  EXPECT_EQ(spec.t.ip.ipPort, server->port);
  EXPECT_LT(found.seconds, 4.0) << "22 receive attempts of 100 ms";
  EXPECT_EQ(zBeaconInterface_get(), before) << "the search puts CZMQ's interface back";

  // The spec leads to the device through the server.
  uint32_t link = aLink_CreateClient(spec.t.ip.ipAddress, static_cast<uint16_t>(spec.t.ip.ipPort), 0);
  ASSERT_NE(link, 0u);
  uint8_t module = 0;
  EXPECT_EQ(_aLink_GetModuleAddress(link, &module), aErrNone);
  EXPECT_EQ(module, 6);
  aLink_Destroy(&link);

  // A server in beacon mode does not answer the loopback search.
  EXPECT_TRUE(Search(0).specs.empty());
}

// The lock needs no network.
TEST(BeaconInterfaceLock, TakesOnlyAddressesAndIsHeldByOneThread) {
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {{"10.77.0.1", true}, {"", true},         {"*", true},           {"eth0", false},
                        {"va", false},       {"10.77.0", false}, {"10.77.0.1 ", false}, {nullptr, false}};
  const std::string before = zBeaconInterface_get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    ASSERT_EQ(zBeaconInterface_setAndLock(c.text), c.taken);
    if (c.taken) {
      EXPECT_STREQ(zBeaconInterface_get(), c.text);
    }
    // Held: another thread waits for it; refused: another thread takes it at once.
    auto other = std::async(std::launch::async, [] {
      const bool got = zBeaconInterface_getAndLock() != nullptr;
      if (got) zBeaconInterface_unlock();
      return got;
    });
    if (c.taken) {
      EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    } else {
      EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    if (c.taken) zBeaconInterface_unlock();
    EXPECT_TRUE(other.get());
    zBeaconInterface_setAndLock(before.c_str());
    zBeaconInterface_unlock();
  }
  // A release by a thread that does not hold the lock leaves it held.
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.77.0.2"));
  std::thread([] { zBeaconInterface_unlock(); }).join();
  EXPECT_STREQ(zBeaconInterface_getBackup(), before.c_str());
  auto waiting = std::async(std::launch::async, [] {
    const char* backup = zBeaconInterface_getBackupAndLock();
    const std::string text = backup != nullptr ? backup : "(none)";
    zBeaconInterface_unlock();
    return text;
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  zBeaconInterface_restoreAndUnlock();
  EXPECT_EQ(waiting.get(), before);
  EXPECT_EQ(zBeaconInterface_get(), before);
}

}  // namespace
