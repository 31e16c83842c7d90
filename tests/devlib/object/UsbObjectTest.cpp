// Modules and entities over USB: emulated devices of the USB simulator, whose vendor interface is
// served by the virtual device core. The program runs under the umockdev preload library.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devlib/Module.h"
#include "devlib/SystemClass.h"
#include "devlib/common/aLink.h"
#include "devlib/common/aStreamUSB.h"
#include "tests/devlib/object/ObjectTestSupport.h"
#include "tools/usbsim/UsbSimulator.h"
#include "tools/usbsim/VirtualDeviceBackend.h"

namespace objecttest {
namespace {

using Halvorix::Corvantis::Link;
using Halvorix::Corvantis::Module;
using Halvorix::Corvantis::SystemClass;

// Serial numbers of the two simulated devices; tests also use 0x12345678 as one that no device
// has.
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kOther = 0x0F5849B0;

// The spec is zero-initialised, and only the link type and serial number are set.
linkSpec UsbSpec(uint32_t serial) {
  linkSpec spec{};
  spec.type = USB;
  spec.serialNumber = serial;
  return spec;
}

// Each test has its own testbed; the shared libusb context is made inside it and ended with it.
class UsbModule : public ::testing::Test {
 protected:
  // gtest runs this after each test body, even after a failed ASSERT, and before sim_ is destroyed
  // with the fixture.
  void TearDown() override { Corvantis_libusb_exit(); }
  // The model also becomes the USB product ID, and the module address is the one the emulated
  // device reports.
  std::shared_ptr<usbsim::VirtualDeviceBackend> AddDevice(uint32_t serial, uint8_t model, uint8_t module) {
    vdev::DeviceConfig config;
    config.model = model;
    config.moduleAddress = module;
    return AddDevice(serial, config);
  }
  // The config is taken by value, so the serial is set on a copy. The returned backend is shared
  // with the simulator, so a test can inspect the device's state after exchanges.
  std::shared_ptr<usbsim::VirtualDeviceBackend> AddDevice(uint32_t serial, vdev::DeviceConfig config) {
    config.serial = serial;
    const uint8_t model = config.model;
    auto backend = std::make_shared<usbsim::VirtualDeviceBackend>(config);
    usbsim::DeviceSpec spec;
    spec.serial = serial;
    spec.productId = model;
    spec.backend = backend;
    sim_.AddDevice(spec);
    return backend;
  }

  // Holds the emulated devices for the length of one test.
  usbsim::UsbSimulator sim_;
};

// The module is built with address 6; a device answering 8 shows the address came from the device.
TEST_F(UsbModule, ConnectsDirectlyWithSharingOff) {
  auto device = AddDevice(kSerial, 17, 8);
  Module module(6, 0);
  ASSERT_EQ(module.setConfig(Unshared()), aErrNone);
  ASSERT_EQ(module.connectFromSpec(UsbSpec(kSerial)), aErrNone);
  EXPECT_TRUE(module.isConnected());
  EXPECT_EQ(module.getModuleAddress(), 8);  // auto-networking asked the device

  SystemClass system;
  ASSERT_EQ(system.init(&module, 0), aErrNone);
  uint8_t model = 0;
  ASSERT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, 17);

  ASSERT_EQ(module.disconnect(), aErrNone);
  EXPECT_FALSE(module.isConnected());
  EXPECT_EQ(device->Device().RouteValue(), 0);  // the link's stop was sent
}

// The server's port and loopback interface come back through getConfig, and the second module
// below connects to them.
TEST_F(UsbModule, SharingOnPutsTheDeviceBehindALinkSharingServer) {
  auto device = AddDevice(kSerial, 17, 8);
  Module module(8, 0);  // the default configuration: behind a link-sharing server
  ASSERT_EQ(module.connectFromSpec(UsbSpec(kSerial)), aErrNone);
  EXPECT_TRUE(module.isConnected());
  VelnetConfig config;
  ASSERT_EQ(module.getConfig(&config), aErrNone);
  EXPECT_NE(config.assignedPort, 0);
  EXPECT_EQ(config.networkInterface, htonl(INADDR_LOOPBACK));
  // The module's link is a client of the server; the USB link is held behind it.
  aLinkEntry* usb = sLookupEntryByIdentifier(kSerial, 0, USB);
  ASSERT_NE(usb, nullptr);
  EXPECT_NE(sGetServer(usb), nullptr);
  sReleaseEntry(&usb);
  EXPECT_EQ(aLink_CreateUSB(kSerial), 0u);  // a served USB link is not handed out

  // A second link reaches the device through the same server.
  linkSpec velnet{};
  // The VELNET spec takes its address and port from the first module's config, so it reaches the
  // same server.
  velnet.type = VELNET;
  velnet.t.ip.ipAddress = config.networkInterface;
  velnet.t.ip.ipPort = config.assignedPort;
  Module other(8, 0);
  ASSERT_EQ(other.connectFromSpec(velnet), aErrNone);
  SystemClass system;
  ASSERT_EQ(system.init(&other, 0), aErrNone);
  uint8_t model = 0;
  ASSERT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, 17);
  ASSERT_EQ(other.disconnect(), aErrNone);

  ASSERT_EQ(module.disconnect(), aErrNone);
  // Once the serving module disconnects, no USB entry for the serial remains.
  EXPECT_EQ(sLookupEntryByIdentifier(kSerial, 0, USB), nullptr);  // the server's USB link ended with it
  EXPECT_EQ(device->Device().RouteValue(), 0);
}

// A direct connect to an absent serial gives aErrConnection, while discovery gives aErrNotFound.
TEST_F(UsbModule, MissingDeviceIsNoConnection) {
  AddDevice(kSerial, 4, 6);
  Module module(6, 0);
  ASSERT_EQ(module.setConfig(Unshared()), aErrNone);
  EXPECT_EQ(module.connectFromSpec(UsbSpec(0x12345678)), aErrConnection);
  EXPECT_FALSE(module.isConnected());
}

// A serial number wins over the model. Serial 0 picks the first device of the model, and model 0
// accepts any model.
TEST_F(UsbModule, DiscoversBySerialNumberOrByModel) {
  AddDevice(kSerial, 4, 6);
  AddDevice(kOther, 17, 8);
  struct Case {
    const char* what;
    uint8_t model;
    uint32_t serial;
    aErr expected;
    uint32_t found;  // 0: either device
    uint8_t address;
  };
  const Case cases[] = {
      {"by serial number", 0, kOther, aErrNone, kOther, 8},
      {"by serial number, model not looked at", 4, kOther, aErrNone, kOther, 8},
      {"first of model 17", 17, 0, aErrNone, kOther, 8},
      {"first of model 4", 4, 0, aErrNone, kSerial, 6},
      {"first of any model", 0, 0, aErrNone, 0, 0},
      {"no device of model 99", 99, 0, aErrNotFound, 0, 2},
      {"no device of that serial number", 0, 0x12345678, aErrNotFound, 0, 2},
  };
  for (const Case& c : cases) {
    Module module(2, c.model);
    ASSERT_EQ(module.setConfig(Unshared()), aErrNone);
    EXPECT_EQ(module.discoverAndConnect(USB, c.serial), c.expected) << c.what;
    linkSpec spec{};
    // A failed discovery leaves the module unconnected, with the address 2 given to its
    // constructor.
    if (c.expected != aErrNone) {
      EXPECT_FALSE(module.isConnected()) << c.what;
      EXPECT_EQ(module.getModuleAddress(), 2) << c.what;
      continue;
    }
    EXPECT_TRUE(module.isConnected()) << c.what;
    ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone) << c.what;
    EXPECT_EQ(spec.type, USB) << c.what;
    // With found 0 either device may come first, so only membership of the pair is checked.
    if (c.found != 0) {
      EXPECT_EQ(spec.serialNumber, c.found) << c.what;
      EXPECT_EQ(module.getModuleAddress(), c.address) << c.what;
    } else {
      EXPECT_TRUE(spec.serialNumber == kSerial || spec.serialNumber == kOther) << c.what;
    }
  }

  // connect needs a serial number: nothing is asked without one.
  Module module(2, 0);
  ASSERT_EQ(module.setConfig(Unshared()), aErrNone);
  const uint64_t before = sim_.Stats(kSerial).outTransfers + sim_.Stats(kOther).outTransfers;
  EXPECT_EQ(module.connect(USB, 0), aErrParam);
  EXPECT_EQ(sim_.Stats(kSerial).outTransfers + sim_.Stats(kOther).outTransfers, before);
}

// Each case builds a new module with its own config. Whenever a connection succeeds, the link
// reported is USB, even when VELNET was asked for.
TEST_F(UsbModule, FallbackBetweenUsbAndVelnet) {
  AddDevice(kSerial, 4, 6);
  struct Case {
    const char* what;
    linkType type;
    bool enabled;
    bool fallback;
    uint32_t serial;
    aErr expected;
  };
  const Case cases[] = {
      // Found over USB and put behind a link-sharing server of this process.
      {"USB behind a server, with fallback", USB, true, true, kSerial, aErrNone},
      {"USB behind a server, without fallback", USB, true, false, kSerial, aErrNone},
      {"USB finds nothing, with fallback", USB, false, true, 0x12345678, aErrNotFound},
      // No server found: the device is found over USB and linked directly.
      {"VELNET finds nothing, with fallback", VELNET, false, true, kSerial, aErrNone},
      {"VELNET finds nothing, without fallback", VELNET, false, false, kSerial, aErrNotFound},
  };
  for (const Case& c : cases) {
    Module module(6, 0);
    VelnetConfig config;
    config.enabled = c.enabled;
    config.fallback = c.fallback;
    ASSERT_EQ(module.setConfig(config), aErrNone);
    EXPECT_EQ(module.connect(c.type, c.serial), c.expected) << c.what;
    EXPECT_EQ(module.isConnected(), c.expected == aErrNone) << c.what;
    linkSpec spec{};
    if (c.expected == aErrNone) {
      ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
      EXPECT_EQ(spec.type, USB) << c.what;
    }
  }
}

// The option error set here is what getUptime meets below; the slot gives the store exchange a
// place to write.
TEST_F(UsbModule, PayloadsSlotsAndErrorsOverUsb) {
  vdev::DeviceConfig config;
  config.slots.push_back({1, 0, 200, {}});
  config.faults.optionErrors.push_back({3, 22, aErrUnimplemented});
  auto device = AddDevice(kSerial, config);
  Module module(6, 0);
  ASSERT_EQ(module.setConfig(Unshared()), aErrNone);
  ASSERT_EQ(module.connectFromSpec(UsbSpec(kSerial)), aErrNone);
  SystemClass system;
  ASSERT_EQ(system.init(&module, 0), aErrNone);

  std::vector<uint8_t> name(3072);
  // Both sizes go through the USB link, and each name is checked on the device as well as read
  // back.
  for (size_t size : {1001, 3072}) {
    const std::vector<uint8_t> sent = Pattern(size, 3);
    ASSERT_EQ(system.setName(sent.data(), sent.size()), aErrNone) << size;
    EXPECT_EQ(device->Device().EntityBytes(3, 0, 32), sent) << size;
    size_t length = 0;
    ASSERT_EQ(system.getName(name.data(), name.size(), &length), aErrNone) << size;
    EXPECT_EQ(std::vector<uint8_t>(name.begin(), name.begin() + static_cast<ptrdiff_t>(length)), sent) << size;
  }

  // The module keeps ownership of the link, which is used here for store slot exchanges.
  Link* link = module.getLink();
  const std::vector<uint8_t> contents = Pattern(60, 8);
  // Sixty bytes are loaded into the slot and then unloaded into a 100-byte buffer; count gives how
  // many bytes came back.
  ASSERT_EQ(link->loadStoreSlot(6, 1, 0, contents.data(), contents.size()), aErrNone);
  EXPECT_EQ(device->Device().SlotContents(1, 0), contents);
  std::vector<uint8_t> back(100);
  size_t count = 0;
  ASSERT_EQ(link->unloadStoreSlot(6, 1, 0, back.data(), back.size(), &count), aErrNone);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + static_cast<ptrdiff_t>(count)), contents);

  // The preset 7 shows that a get answered with an error leaves its output untouched.
  uint32_t uptime = 7;
  EXPECT_EQ(system.getUptime(&uptime), aErrUnimplemented);
  EXPECT_EQ(uptime, 7u);
}

}  // namespace
}  // namespace objecttest
