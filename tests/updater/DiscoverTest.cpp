// The discovery operations called directly, with emulated USB devices in this process's testbed (the
// program runs under the umockdev preload library) and vdev programs on TCP/IP inside a private network
// namespace: the records a listing and a router scan make (an update through a router takes the
// module's networkAddress from them), the discovery callbacks, and the device list printer.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/Printers.h"
#include "devlib/common/aDiscovery.h"
#include "devlib/common/aStreamUSB.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/TempDir.h"
#include "tests/tools/vdev/VdevProcess.h"
#include "tools/usbsim/UsbSimulator.h"
#include "tools/usbsim/VirtualDeviceBackend.h"
#include "updater/Discover.h"
#include "updater/Updater.h"

namespace {

using testsupport::RecordingDisplay;
using testsupport::TempDir;

constexpr uint32_t kRouter = 0xD272031D;
constexpr uint8_t kRouterModule = 4;
constexpr uint8_t kSystem = 3;
constexpr uint8_t kRouteToMe = 20;

struct SpecDeleter {
  void operator()(linkSpec* spec) const { aLinkSpec_Destroy(&spec); }
};
using OwnedRouterSpec = std::unique_ptr<linkSpec, SpecDeleter>;

linkSpec Spec(linkType type, uint32_t serial) {
  linkSpec spec{};
  spec.type = type;
  spec.serialNumber = serial;
  return spec;
}

TEST(DiscoveryCallbacks, LinkTypeSearchStopsAtTheWantedSerialNumber) {
  LinkTypeSearch search;
  search.serial = 0x40F5849A;
  struct Step {
    linkSpec spec;
    bool goOn;
    linkType found;
  };
  const std::vector<Step> steps = {
      {Spec(USB, 0x11111111), true, INVALID},
      {Spec(TCPIP, 0x40F5849B), true, INVALID},
      {Spec(TCPIP, 0x40F5849A), false, TCPIP},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.spec.serialNumber);
    bool found = false;
    EXPECT_EQ(_discovered_link(&s.spec, &found, &search), s.goOn);
    EXPECT_TRUE(found);  // every spec shown counts
    EXPECT_EQ(search.found, s.found);
  }
  bool found = false;
  EXPECT_FALSE(_discovered_link(&steps[0].spec, &found, nullptr));
}

TEST(DiscoveryCallbacks, EveryDeviceFoundIsListedWithACopyOfItsSpec) {
  std::vector<DeviceInfo> list;
  for (uint32_t serial : {0x0000000Au, 0x0000000Bu}) {
    linkSpec spec = Spec(TCPIP, serial);
    spec.model = 17;
    spec.t.ip.ipAddress = serial * 3;
    bool found = false;
    EXPECT_TRUE(_discovered_device(&spec, &found, &list));
    EXPECT_TRUE(found);
    std::memset(&spec, 0xEE, sizeof spec);  // the spec lives only for the call
  }
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].spec.serialNumber, 0x0000000Bu);
  EXPECT_EQ(list[1].spec.model, 17u);
  EXPECT_EQ(list[1].spec.t.ip.ipAddress, 0x0000000Bu * 3);
  EXPECT_EQ(list[1].build, 0u);
  EXPECT_EQ(list[1].error, 0u);
  EXPECT_TRUE(list[1].modelName.empty());
}

// Each test has its own testbed; the shared libusb context is made inside it and ended with it.
class DiscoverOps : public ::testing::Test {
 protected:
  void TearDown() override { Corvantis_libusb_exit(); }

  std::shared_ptr<usbsim::VirtualDeviceBackend> AddDevice(const vdev::DeviceConfig& config) {
    auto backend = std::make_shared<usbsim::VirtualDeviceBackend>(config);
    usbsim::DeviceSpec spec;
    spec.serial = config.serial;
    spec.productId = config.model;
    spec.backend = backend;
    sim_.AddDevice(spec);
    return backend;
  }
  static vdev::BusModuleConfig BusModule(uint8_t address, uint32_t serial, uint8_t model, std::string name) {
    vdev::BusModuleConfig module;
    module.address = address;
    module.serial = serial;
    module.model = model;
    module.name = std::move(name);
    return module;
  }

  static vdev::DeviceConfig Device(uint32_t serial, uint8_t model, uint8_t module) {
    vdev::DeviceConfig config;
    config.serial = serial;
    config.model = model;
    config.moduleAddress = module;
    return config;
  }

  usbsim::UsbSimulator sim_;
  TempDir root_;
  RecordingDisplay display_;
  Updater updater_{"http://127.0.0.1:9/cgi/u", root_ / "updater", display_};
};

TEST_F(DiscoverOps, RouterScanRecordsHowToReachEachModule) {
  vdev::DeviceConfig config = Device(kRouter, 23, kRouterModule);
  config.version = 0x2B000003;
  config.build = 555;
  config.busModules = {BusModule(2, 0x2181F0EE, 17, "left"), BusModule(6, 0x2181F0EF, 5, "right"),
                       BusModule(254, 0x218100FE, 4, "far")};
  // Answers the probe at the router's own address: the router would list itself if that were probed.
  config.i2cDevices = {{kRouterModule, {}}};
  auto router = AddDevice(config);
  AddDevice(Device(0x40F5849A, 4, 6));  // a device that is no router

  OwnedRouterSpec found(aDiscovery_FindModule(USB, kRouter, aVELNET_LOOPBACK));
  ASSERT_TRUE(found);
  for (linkType type : {USB, INVALID}) {
    SCOPED_TRACE(type);
    const uint64_t i2cBefore = router->Device().GetStats().i2cRequests;
    RouterScan outcome = RouterScan::kRouterNotFound;
    const std::vector<DeviceInfo> list = updater_.Discover_CVNetwork_Devices(kRouter, type, &outcome);
    EXPECT_EQ(outcome, RouterScan::kScanned);
    ASSERT_EQ(list.size(), 2u);
    const struct {
      uint16_t address;
      uint32_t serial;
      uint8_t model;
      const char* modelName;
    } expected[] = {{2, 0x2181F0EE, 17, "AnalogIn"}, {6, 0x2181F0EF, 5, "OctoHub"}};
    for (size_t i = 0; i < 2; ++i) {
      const DeviceInfo& d = list[i];
      EXPECT_EQ(d.networkAddress, expected[i].address);
      EXPECT_EQ(d.spec.type, USB);  // the type the router was found over
      EXPECT_EQ(d.spec.serialNumber, expected[i].serial);
      EXPECT_EQ(d.spec.moduleAddress, expected[i].address);
      EXPECT_EQ(d.spec.routerAddress, kRouterModule);
      EXPECT_EQ(d.spec.routerSerialNumber, kRouter);
      EXPECT_EQ(d.spec.model, expected[i].model);
      EXPECT_EQ(d.modelName, expected[i].modelName);
      // Reached the way the router is: its connection data, bytes 24 to 127.
      EXPECT_EQ(std::memcmp(&d.spec.t, &found->t, sizeof d.spec.t), 0);
      EXPECT_EQ(d.build, 555u);
      EXPECT_EQ(d.versionMajor, 2);
      EXPECT_EQ(d.versionMinor, 11);
      EXPECT_EQ(d.versionPatch, 3u);
      EXPECT_EQ(d.error, 0u);
    }
    // One probe for each even address from 2 to 252 but the router's own; the network is given back.
    EXPECT_EQ(router->Device().GetStats().i2cRequests - i2cBefore, 125u);
    EXPECT_EQ(router->Device().EntityValue(kSystem, 0, kRouteToMe), 0u);
  }
  EXPECT_TRUE(display_.lines.empty()) << display_.lines.front();
}

TEST_F(DiscoverOps, RouterWithoutNetworkIsNoScan) {
  vdev::DeviceConfig refusing = Device(kRouter, 23, kRouterModule);
  refusing.busModules = {BusModule(6, 0x0000B006, 4, "x")};
  refusing.faults.optionErrors = {{kSystem, kRouteToMe, 12}};
  AddDevice(refusing);

  RouterScan outcome = RouterScan::kScanned;
  EXPECT_TRUE(updater_.Discover_CVNetwork_Devices(0x0BADF00D, USB, &outcome).empty());
  EXPECT_EQ(outcome, RouterScan::kRouterNotFound);
  EXPECT_TRUE(display_.lines.empty());

  EXPECT_TRUE(updater_.Discover_CVNetwork_Devices(kRouter, USB, &outcome).empty());
  EXPECT_EQ(outcome, RouterScan::kRouterRefused);
  EXPECT_EQ(display_.lines, std::vector<std::string>{"E:Error 12 on route to me"});
}

TEST_F(DiscoverOps, EveryTransportUsbFirstEachDeviceRead) {
  PRIVATE_NETWORK_OR_SKIP();
  vdev::DeviceConfig named = Device(0x40F5849A, 4, 6);
  named.version = 0x1A000123;  // legacy: 1.10.291
  named.build = 1234;
  named.name = std::string("pad\0\0", 5);
  AddDevice(named);
  // Its router address is refused: what was read before stays, the code is kept, the name is not read.
  vdev::DeviceConfig refusing = Device(0x0F5849B0, 17, 8);
  refusing.version = 0x2F030001;
  refusing.faults.optionErrors = {{kSystem, 2, 29}};
  AddDevice(refusing);
  vdevtest::VdevProcess tcp({"--tcp", std::string(testsupport::kPrivateAddressA) + ":0", "--discovery", "--serial",
                             "7E570001", "--model", "13", "--module", "20", "--build", "99", "--name", "tcp"});
  ASSERT_NE(tcp.Port(), 0) << tcp.line();

  const std::vector<DeviceInfo> all = updater_.Discover_Devices(INVALID);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].spec.type, USB);
  EXPECT_EQ(all[1].spec.type, USB);
  ASSERT_EQ(all[2].spec.type, TCPIP);
  const DeviceInfo& first = all[0].spec.serialNumber == 0x40F5849A ? all[0] : all[1];
  const DeviceInfo& second = all[0].spec.serialNumber == 0x40F5849A ? all[1] : all[0];

  EXPECT_EQ(first.error, 0u);
  EXPECT_EQ(first.deviceName, std::string("pad\0\0", 5));  // exactly the bytes sent
  EXPECT_EQ(first.modelName, "QuadHub");
  EXPECT_EQ(first.build, 1234u);
  EXPECT_EQ(first.versionMajor, 1);
  EXPECT_EQ(first.versionMinor, 10);
  EXPECT_EQ(first.versionPatch, 291u);
  EXPECT_EQ(first.spec.moduleAddress, 6u);

  EXPECT_EQ(second.error, 29u);
  EXPECT_EQ(second.versionMajor, 3);
  EXPECT_EQ(second.versionPatch, 1u);
  EXPECT_EQ(second.spec.moduleAddress, 8u);
  EXPECT_TRUE(second.deviceName.empty());

  const DeviceInfo& network = all[2];
  EXPECT_EQ(network.error, 0u);
  EXPECT_EQ(network.spec.serialNumber, 0x7E570001u);
  EXPECT_EQ(network.spec.t.ip.ipAddress, inet_addr(testsupport::kPrivateAddressA));
  EXPECT_EQ(network.spec.t.ip.ipPort, tcp.Port());
  EXPECT_EQ(network.spec.moduleAddress, 20u);
  EXPECT_EQ(network.build, 99u);
  EXPECT_EQ(network.deviceName, "tcp");
  EXPECT_EQ(network.modelName, "DataLogger");
  EXPECT_TRUE(display_.lines.empty());

  const std::vector<DeviceInfo> networkOnly = updater_.Discover_Devices(TCPIP);
  ASSERT_EQ(networkOnly.size(), 1u);
  EXPECT_EQ(networkOnly[0].spec.serialNumber, 0x7E570001u);
}

// A name longer than the 32-byte field is no failure: the device is read as any other and its name kept as far
// as the field holds it, however many packets the device would send for the whole name.
TEST_F(DiscoverOps, NamesLongerThanTheFieldAreCutToIt) {
  struct Case {
    size_t length;
    size_t kept;
  };
  // The name travels 24 bytes a packet: the field ends inside the second packet, a third packet would not fit
  // the reading buffer (56 bytes and more), and one name is 125 packets long.
  const std::vector<Case> cases = {{0, 0},   {31, 31}, {32, 32}, {33, 32},  {48, 32},
                                   {49, 32}, {56, 32}, {57, 32}, {100, 32}, {3000, 32}};
  for (size_t i = 0; i < cases.size(); ++i) {
    vdev::DeviceConfig config = Device(0x4E000000 + static_cast<uint32_t>(i), 4, 6);
    config.build = 77;
    config.version = 0x2F030102;
    config.name.clear();
    for (size_t at = 0; at < cases[i].length; ++at) config.name.push_back(static_cast<char>('A' + (at + i) % 26));
    AddDevice(config);
  }
  const std::vector<DeviceInfo> list = updater_.Discover_Devices(USB);
  ASSERT_EQ(list.size(), cases.size());
  for (const DeviceInfo& d : list) {
    const size_t i = d.spec.serialNumber - 0x4E000000;
    ASSERT_LT(i, cases.size());
    SCOPED_TRACE(cases[i].length);
    std::string expected;
    for (size_t at = 0; at < cases[i].kept; ++at) expected.push_back(static_cast<char>('A' + (at + i) % 26));
    EXPECT_EQ(d.error, 0u);
    EXPECT_EQ(d.deviceName, expected);
    EXPECT_EQ(d.build, 77u);
    EXPECT_EQ(d.versionMajor, 3);
    EXPECT_EQ(d.versionMinor, 1);
    EXPECT_EQ(d.versionPatch, 2u);
    EXPECT_EQ(d.spec.moduleAddress, 6u);
  }
  EXPECT_TRUE(display_.lines.empty());
}

TEST(DeviceListPrinter, ShowsWhatCanBeShownOfEachRecord) {
  DeviceInfo padded;
  padded.spec = Spec(USB, 0x40F5849A);
  padded.spec.model = 4;
  padded.spec.moduleAddress = 6;
  padded.versionMajor = 2;
  padded.versionMinor = 11;
  padded.versionPatch = 3;
  padded.build = 1234;
  padded.deviceName = std::string("pad\0\x1b[2J", 8);  // shown up to its first NUL byte
  DeviceInfo unreadTcp;
  unreadTcp.spec = Spec(TCPIP, 0x7E570001);
  unreadTcp.error = aErrConnection;  // not shown as version 0.0.0, build 0
  DeviceInfo escaped;
  escaped.spec = Spec(TCPIP, 0x7E570002);
  escaped.spec.model = 200;
  escaped.spec.t.ip.ipAddress = inet_addr("192.168.100.200");
  escaped.deviceName = "\x1b]0;x\x07\xff";

  RecordingDisplay display;
  _display_device_list(display, {padded, unreadTcp, escaped}, SERIAL);
  EXPECT_EQ(display.lines,
            (std::vector<std::string>{
                "I:Discovered Devices: (Unknown)",
                "I:    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device "
                "Name",
                "I:    40F5849A  06       00      QuadHub        2.11.3 (      1234)         pad",
                "I:    7E570001  [Error (25): Is someone else connected to this device?]",
                "I:    7E570002  00       00      Unknown        0.0.0 (         0)        [192.168.100.200]  "
                "\\x1B]0;x\\x07\\xFF",
            }));

  RecordingDisplay none;
  _display_device_list(none, {}, TCPIP);
  EXPECT_EQ(none.lines, (std::vector<std::string>{"I:Discovered Devices: (TCPIP)", "I:    No devices found."}));
}

}  // namespace
