// Modules and entities over USB: emulated devices of the USB simulator, whose vendor interface is
// served by the virtual device core. The program runs under the umockdev preload library.
#include <gtest/gtest.h>

#include <memory>

#include "devlib/Module.h"
#include "devlib/SystemClass.h"
#include "devlib/common/aLink.h"
#include "devlib/common/aStreamUSB.h"
#include "tests/devlib/object/ObjectTestSupport.h"
#include "tools/usbsim/UsbSimulator.h"
#include "tools/usbsim/VirtualDeviceBackend.h"

namespace objecttest {
namespace {

using Halvorix::Corvantis::Module;
using Halvorix::Corvantis::SystemClass;

constexpr uint32_t kSerial = 0x40F5849A;

linkSpec UsbSpec(uint32_t serial) {
  linkSpec spec{};
  spec.type = USB;
  spec.serialNumber = serial;
  return spec;
}

// Each test has its own testbed; the shared libusb context is made inside it and ended with it.
class UsbModule : public ::testing::Test {
 protected:
  void TearDown() override { Corvantis_libusb_exit(); }
  std::shared_ptr<usbsim::VirtualDeviceBackend> AddDevice(uint32_t serial, uint8_t model, uint8_t module) {
    vdev::DeviceConfig config;
    config.serial = serial;
    config.model = model;
    config.moduleAddress = module;
    auto backend = std::make_shared<usbsim::VirtualDeviceBackend>(config);
    usbsim::DeviceSpec spec;
    spec.serial = serial;
    spec.productId = model;
    spec.backend = backend;
    sim_.AddDevice(spec);
    return backend;
  }

  usbsim::UsbSimulator sim_;
};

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

TEST_F(UsbModule, SharingOnNeedsAServerAndLeavesTheDeviceAlone) {
  AddDevice(kSerial, 4, 6);
  Module module(6, 0);  // the default configuration: behind a link-sharing server
  EXPECT_EQ(module.connectFromSpec(UsbSpec(kSerial)), aErrConnection);
  EXPECT_FALSE(module.isConnected());
  EXPECT_EQ(sim_.Stats(kSerial).outTransfers, 0u);
  EXPECT_EQ(sLookupEntryByIdentifier(kSerial, 0, USB), nullptr);
}

TEST_F(UsbModule, MissingDeviceIsNoConnection) {
  AddDevice(kSerial, 4, 6);
  Module module(6, 0);
  ASSERT_EQ(module.setConfig(Unshared()), aErrNone);
  EXPECT_EQ(module.connectFromSpec(UsbSpec(0x12345678)), aErrConnection);
  EXPECT_FALSE(module.isConnected());
}

}  // namespace
}  // namespace objecttest
