// The device's other services against the vdev program over TCP loopback: store slots, factory data,
// the I2C bus, module information and echo, auto-networking, and modules behind a router sharing its
// link.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "devlib/I2CClass.h"
#include "devlib/Link.h"
#include "devlib/Module.h"
#include "devlib/SystemClass.h"
#include "devlib/common/aLink.h"
#include "tests/devlib/object/ObjectTestSupport.h"
#include "tests/devlib/object/VdevModuleTest.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace objecttest {
namespace {

using Halvorix::Corvantis::I2CClass;
using Halvorix::Corvantis::Link;
using Halvorix::Corvantis::Module;
using Halvorix::Corvantis::SystemClass;
using vdevtest::VdevProcess;
using vdevtest::VdevStats;

class Services : public VdevModuleTest {
 protected:
  // Unloads into a 1024-byte buffer, checks the returned error against expected, and trims the
  // buffer to the count the link reported, so the result compares directly with the expected
  // contents.
  std::vector<uint8_t> Unload(uint8_t store, uint8_t slot, aErr expected = aErrNone) {
    std::vector<uint8_t> buffer(1024);
    size_t count = 0;
    EXPECT_EQ(link_->unloadStoreSlot(6, store, slot, buffer.data(), buffer.size(), &count), expected);
    buffer.resize(count);
    return buffer;
  }
};

TEST_F(Services, StoreSlots) {
  const std::vector<uint8_t> contents = Pattern(100, 3);
  // The spec reads as store:slot:capacity with optional hex contents, as the checks below bear
  // out: store 1 slot 0 holds 100 of 200 bytes, and store 2 slot 3 is empty with room for 100.
  Start({"--slot", "1:0:200:" + Hex(contents), "--slot", "2:3:100"});
  size_t value = 0;
  EXPECT_EQ(link_->storeSlotCapacity(6, 1, 0, &value), aErrNone);
  EXPECT_EQ(value, 200u);
  EXPECT_EQ(link_->storeSlotSize(6, 1, 0, &value), aErrNone);
  EXPECT_EQ(value, 100u);
  // Fixture whose only addition to the started device and link is a helper that unloads a store
  // slot of module 6.
  EXPECT_EQ(link_->storeSlotSize(6, 2, 3, &value), aErrNone);
  EXPECT_EQ(value, 0u);
  // A sentinel, so the next check shows that a failed capacity query leaves its output untouched.
  value = 77;
  EXPECT_EQ(link_->storeSlotCapacity(6, 9, 9, &value), aErrNotFound);
  EXPECT_EQ(value, 77u);

  EXPECT_EQ(Unload(1, 0), contents);
  // Into a buffer of 40 bytes: the first 40, the slot closed, an overrun.
  std::vector<uint8_t> small(40);
  size_t count = 0;
  EXPECT_EQ(link_->unloadStoreSlot(6, 1, 0, small.data(), small.size(), &count), aErrOverrun);
  EXPECT_EQ(count, 40u);
  EXPECT_EQ(small, std::vector<uint8_t>(contents.begin(), contents.begin() + 40));

  // Loaded in pieces of 25, 25 and 10, then read back.
  const std::vector<uint8_t> loaded = Pattern(60, 7);
  ASSERT_EQ(link_->loadStoreSlot(6, 2, 3, loaded.data(), loaded.size()), aErrNone);
  EXPECT_EQ(Unload(2, 3), loaded);
  // More than the slot holds: the device takes four pieces and refuses the fifth; the slot is
  // closed all the same and can be opened again.
  const std::vector<uint8_t> tooMuch = Pattern(101);
  // 101 bytes against a capacity of 100: four pieces of 25 make 100, so the fifth piece carries
  // only the single byte past the capacity.
  EXPECT_EQ(link_->loadStoreSlot(6, 2, 3, tooMuch.data(), tooMuch.size()), aErrOverrun);
  EXPECT_EQ(Unload(2, 3), std::vector<uint8_t>(tooMuch.begin(), tooMuch.begin() + 100));
  // Loading an unknown slot reports aErrMedia, whereas querying the same unknown slot's capacity
  // reported aErrNotFound.
  EXPECT_EQ(link_->loadStoreSlot(6, 9, 9, loaded.data(), loaded.size()), aErrMedia);

  // The unknown slot twice and the piece beyond the capacity.
  const VdevStats stats = Stop();
  EXPECT_EQ(stats.errorReplies, 3u);
}

// Each case starts a fresh device with one injected fault and makes a single load or unload of
// store 1 slot 0 that must fail with the case's error.
TEST_F(Services, StoreSlotFaults) {
  struct Case {
    const char* fault;
    bool load;  // else unload
    aErr expected;
  };
  const Case cases[] = {
      {"slot-bad-sum", true, aErrIO},
      {"slot-open-short", true, aErrMedia},
      {"slot-open-short", false, aErrMedia},
      {"slot-timeout-piece=2", false, aErrTimeout},
  };
  const std::vector<uint8_t> contents = Pattern(60);
  for (const Case& c : cases) {
    // Start runs on every pass; the previous pass's Stop has disconnected the module, and
    // assigning device_ replaces the old process object.
    Start({"--slot", "1:0:200:" + Hex(contents), "--fault", c.fault});
    if (c.load) {
      EXPECT_EQ(link_->loadStoreSlot(6, 1, 0, contents.data(), contents.size()), c.expected) << c.fault;
    } else {
      std::vector<uint8_t> buffer(100);
      size_t count = 0;
      EXPECT_EQ(link_->unloadStoreSlot(6, 1, 0, buffer.data(), buffer.size(), &count), c.expected) << c.fault;
    }
    const VdevStats stats = Stop();
    // At least one fault played shows the error came from the injected fault rather than from an
    // ordinary refusal.
    EXPECT_GE(stats.faultsPlayed, 1u) << c.fault;
  }
}

TEST_F(Services, FactoryData) {
  const std::vector<uint8_t> block = Pattern(34, 1);
  // 26 bytes fill exactly one packet, the case where the data ends on a packet boundary.
  const std::vector<uint8_t> exact = Pattern(26, 2);
  Start({"--factory", "3:" + Hex(block), "--factory", "4:" + Hex(exact)});
  std::vector<uint8_t> buffer(64);
  size_t count = 0;
  // One full packet (26 data bytes) and one of 8.
  ASSERT_EQ(link_->getFactoryData(6, 3, buffer.data(), buffer.size(), &count), aErrNone);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + count), block);
  // The first packet's 26 bytes reach the end of a 26-byte buffer.
  EXPECT_EQ(link_->getFactoryData(6, 4, buffer.data(), 26, &count), aErrOverrun);
  // With room to spare the same block reads in full, so the overrun above came from the buffer
  // size alone.
  ASSERT_EQ(link_->getFactoryData(6, 4, buffer.data(), buffer.size(), &count), aErrNone);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + count), exact);

  const std::vector<uint8_t> written = Pattern(60, 5);
  // Block 5 was not configured at start; writing it makes it readable with the same 60 bytes.
  ASSERT_EQ(link_->setFactoryData(6, 5, written.data(), written.size()), aErrNone);
  ASSERT_EQ(link_->getFactoryData(6, 5, buffer.data(), buffer.size(), &count), aErrNone);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + count), written);
  // A block the device does not keep.
  const std::vector<uint8_t> huge = Pattern(4097);
  // Only a failure is required here; the following not-found read shows that the failed set left
  // no block behind.
  EXPECT_NE(link_->setFactoryData(6, 6, huge.data(), huge.size()), aErrNone);
  EXPECT_EQ(link_->getFactoryData(6, 6, buffer.data(), buffer.size(), &count), aErrNotFound);
  Stop();

  // A second session on a new device: with the injected factory error, both get and set report
  // aErrRange.
  Start({"--factory", "3:" + Hex(block), "--fault", "factory-error=13"});
  EXPECT_EQ(link_->getFactoryData(6, 3, buffer.data(), buffer.size(), &count), aErrRange);
  EXPECT_EQ(link_->setFactoryData(6, 3, written.data(), written.size()), aErrRange);
  Stop();
}

TEST_F(Services, I2CBus) {
  // The device at bus address 0xA0 starts with seven stored bytes; a one-byte write sets its
  // pointer, so pointer 2 followed by a three-byte read gives 0x22 0x33 0x44.
  Start({"--i2c-device", "0xA0:00112233445566"});
  I2CClass i2c;
  ASSERT_EQ(i2c.init(&module_, 0), aErrNone);
  const uint8_t pointer[] = {0x02};
  uint8_t read[8] = {};
  ASSERT_EQ(i2c.write(0xA0, 1, pointer), aErrNone);
  ASSERT_EQ(i2c.read(0xA0, 3, read), aErrNone);
  EXPECT_EQ(std::vector<uint8_t>(read, read + 3), (std::vector<uint8_t>{0x22, 0x33, 0x44}));
  // The first byte is the pointer (0) and the next two are stored at offsets 0 and 1; the one-byte
  // write that follows moves the pointer back to 0 so the read returns them.
  const uint8_t store[] = {0x00, 0xAA, 0xBB};
  ASSERT_EQ(i2c.write(0xA0, 3, store), aErrNone);
  ASSERT_EQ(i2c.write(0xA0, 1, store), aErrNone);
  ASSERT_EQ(i2c.read(0xA0, 2, read), aErrNone);
  EXPECT_EQ(std::vector<uint8_t>(read, read + 2), (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(i2c.setPullup(true), aErrNone);
  EXPECT_EQ(i2c.setSpeed(3), aErrNone);
  EXPECT_EQ(i2c.read(0xA0, 1, read), aErrNone);
  // No device at 0x50.
  EXPECT_EQ(i2c.read(0x50, 1, read), aErrNotFound);
  EXPECT_EQ(i2c.write(0x50, 1, store), aErrNotFound);
  uint8_t big[24] = {};
  EXPECT_EQ(i2c.write(0xA0, 24, big), aErrSize);
  EXPECT_EQ(Stop().errorReplies, 2u);

  Start({"--i2c-device", "0xA0", "--fault", "i2c-status=86"});
  // The I2C object is initialised again because the module is now connected to a new device.
  ASSERT_EQ(i2c.init(&module_, 0), aErrNone);
  EXPECT_EQ(i2c.read(0xA0, 1, read), aErrIO);
  EXPECT_EQ(i2c.setPullup(false), aErrIO);
  Stop();
}

TEST_F(Services, ModuleInformationAndEcho) {
  // The three class-18 entries are what the class quantity and subclass quantity of 2 below count.
  Start({"--build", "4321", "--entity", "18:0:5:u8", "--entity", "18:1:5:u8", "--entity", "18:1:6:u8"});
  uint32_t build = 0;
  EXPECT_EQ(module_.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 4321u);
  EXPECT_EQ(module_.hasUEI(3, 8, 0, 0), aErrNone);
  EXPECT_EQ(module_.hasUEI(18, 6, 1, 0x40), aErrNone);
  EXPECT_NE(module_.hasUEI(18, 6, 0, 0), aErrNone);
  // The same query that succeeds with 0x40 is rejected as a parameter error with 0xC0.
  EXPECT_EQ(module_.hasUEI(18, 6, 1, 0xC0), aErrParam);
  uint8_t value = 0;
  EXPECT_EQ(module_.classQuantity(18, &value), aErrNone);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(module_.subClassQuantity(18, 1, &value), aErrNone);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(module_.entityGroup(18, 1, &value), aErrNone);
  EXPECT_EQ(value, 0);
  const std::vector<uint8_t> data = Pattern(27);
  // A 27-byte echo and an empty one; both are counted as echo requests when the device stops.
  EXPECT_EQ(module_.debug(data.data(), 27), aErrNone);
  EXPECT_EQ(module_.debug(nullptr, 0), aErrNone);
  const VdevStats stats = Stop();
  EXPECT_EQ(stats.echoRequests, 2u);

  Start({"--fault", "info-short", "--fault", "wrong-echo"});
  EXPECT_EQ(module_.getBuild(&build), aErrSize);
  EXPECT_EQ(module_.hasUEI(3, 8, 0, 0), aErrUnknown);
  value = 9;
  EXPECT_EQ(module_.classQuantity(3, &value), aErrUnknown);
  // A failed classQuantity zeroes its output, unlike the failed storeSlotCapacity in StoreSlots,
  // which kept its sentinel.
  EXPECT_EQ(value, 0);
  EXPECT_EQ(module_.debug(data.data(), 5), aErrIO);
  Stop();
}

TEST_F(Services, AutoNetworkingThatGetsNoAnswer) {
  // A device and module of its own instead of Start, since Start asserts that the connect
  // succeeds.
  VdevProcess device(VdevTcp({"--module", "8", "--fault", "silent=173"}));
  ASSERT_TRUE(device.started());
  Module module(6, 0);
  ASSERT_EQ(module.setConfig(Unshared()), aErrNone);
  const auto start = std::chrono::steady_clock::now();
  // The connect reports aErrNotReady once its auto-networking questions go unanswered, yet it
  // leaves the module connected at its default address 6.
  EXPECT_EQ(module.connectFromSpec(TcpSpec(device.Port())), aErrNotReady);
  EXPECT_GE(MsSince(start), 3900);  // four questions of a second each
  EXPECT_TRUE(module.isConnected());
  EXPECT_EQ(module.getModuleAddress(), 6);
  // The link works; only the question went unanswered.
  SystemClass system;
  ASSERT_EQ(system.init(&module, 0), aErrNone);
  // Set by hand to 8, the module number given to the device, so the system requests reach it.
  module.setModuleAddress(8);
  uint8_t model = 0;
  EXPECT_EQ(system.getModel(&model), aErrNone);
  module.disconnect();
  EXPECT_EQ(device.Stop(), 0);
  VdevStats stats;
  ASSERT_TRUE(device.Stats(&stats));
  // Four faults played, one for each of the four questions timed above.
  EXPECT_EQ(stats.faultsPlayed, 4u);
}

TEST_F(Services, ModuleBehindARouterSharesItsLink) {
  Start({"--bus-module", "0x22:12345678:17:behind"});
  // The link entry for the loopback port; its use count tracks the modules on the link, and the
  // entry is handed back with sReleaseEntry before the device stops.
  aLinkEntry* entry = sLookupEntryByIdentifier(Loopback(), device_->Port(), TCPIP);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(sGetUseCount(entry), 1);

  // The module answers the bus scan's write at its bus address.
  I2CClass i2c;
  ASSERT_EQ(i2c.init(&module_, 0), aErrNone);
  const uint8_t probe[] = {0, 0};
  // The two-byte write the router's bus scan makes at address 0x22, which the module behind
  // answers.
  EXPECT_EQ(i2c.write(0x22, 2, probe), aErrNone);
  SystemClass routerSystem;
  ASSERT_EQ(routerSystem.init(&module_, 0), aErrNone);
  ASSERT_EQ(routerSystem.routeToMe(1), aErrNone);

  Module behind(0x22, 0);
  // The module behind uses module_'s link instead of opening a connection of its own, which is why
  // the use count rises to 2.
  ASSERT_EQ(behind.connectThroughLinkModule(&module_), aErrNone);
  EXPECT_EQ(sGetUseCount(entry), 2);
  EXPECT_EQ(behind.getModuleAddress(), 0x22);
  SystemClass system;
  ASSERT_EQ(system.init(&behind, 0), aErrNone);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, 0x12345678u);
  uint8_t name[16];
  size_t length = 0;
  EXPECT_EQ(system.getName(name, sizeof name, &length), aErrNone);
  EXPECT_EQ(std::string(name, name + length), "behind");
  // The router still answers for itself on the same connection.
  EXPECT_EQ(routerSystem.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, 0x40F5849Au);

  ASSERT_EQ(behind.disconnect(), aErrNone);
  // Disconnecting the module behind drops the count back to 1 and leaves the router's connection
  // up.
  EXPECT_EQ(sGetUseCount(entry), 1);
  EXPECT_TRUE(module_.isConnected());
  sReleaseEntry(&entry);
  const VdevStats stats = Stop();
  // One connection: its synchronisation-free start sent one route packet, its end another.
  EXPECT_EQ(stats.routePackets, 2u);
}

TEST_F(Services, ModulesOnOneLinkUsedFromTwoThreads) {
  Start({"--bus-module", "0x22:12345678:17:behind"});
  SystemClass routerSystem;
  ASSERT_EQ(routerSystem.init(&module_, 0), aErrNone);
  ASSERT_EQ(routerSystem.routeToMe(1), aErrNone);
  Module behind(0x22, 0);
  ASSERT_EQ(behind.connectThroughLinkModule(&module_), aErrNone);

  // Each thread asks its own module; replies are matched by module address, so neither takes the
  // other's.
  auto ask = [](Module* module, uint32_t expected) {
    SystemClass system;
    if (system.init(module, 0) != aErrNone) return false;
    for (int i = 0; i < 200; ++i) {
      uint32_t serial = 0;
      if (system.getSerialNumber(&serial) != aErrNone || serial != expected) return false;
    }
    return true;
  };
  auto routerAsks = std::async(std::launch::async, ask, &module_, 0x40F5849Au);
  auto behindAsks = std::async(std::launch::async, ask, &behind, 0x12345678u);
  EXPECT_TRUE(routerAsks.get());
  EXPECT_TRUE(behindAsks.get());
}

TEST(LinkCreation, ConcurrentConnectsToOneDeviceShareOneLink) {
  VdevProcess device(VdevTcp());
  ASSERT_TRUE(device.started());
  constexpr int kModules = 4;
  std::vector<std::unique_ptr<Module>> modules;
  for (int i = 0; i < kModules; ++i) {
    modules.push_back(std::make_unique<Module>(6, 0));
    ASSERT_EQ(modules.back()->setConfig(Unshared()), aErrNone);
  }
  std::vector<std::future<aErr>> connects;
  for (auto& module : modules) {
    connects.push_back(
        std::async(std::launch::async, [&module, &device] { return module->connectFromSpec(TcpSpec(device.Port())); }));
  }
  for (auto& connect : connects) EXPECT_EQ(connect.get(), aErrNone);
  aLinkEntry* entry = sLookupEntryByIdentifier(Loopback(), device.Port(), TCPIP);
  ASSERT_NE(entry, nullptr);
  // A use count equal to the number of modules shows that all four connects share one link entry.
  EXPECT_EQ(sGetUseCount(entry), kModules);
  sReleaseEntry(&entry);
  // Destroying the modules removes the link's last users, after which the lookup finds no entry.
  modules.clear();
  EXPECT_EQ(sLookupEntryByIdentifier(Loopback(), device.Port(), TCPIP), nullptr);
  EXPECT_EQ(device.Stop(), 0);
  VdevStats stats;
  ASSERT_TRUE(device.Stats(&stats));
  EXPECT_EQ(stats.routePackets, 2u);  // one connection: started once, stopped once
}

}  // namespace
}  // namespace objecttest
