// Discovering devices over TCP/IP and connecting to them, inside a private network namespace
// (tests/support/PrivateNetwork.h): vdev programs on the two ends of a veth pair answer the host's
// discovery question.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devlib/Module.h"
#include "devlib/SystemClass.h"
#include "tests/devlib/object/ObjectTestSupport.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace objecttest {
namespace {

using Halvorix::Corvantis::Module;
using Halvorix::Corvantis::SystemClass;
using vdevtest::VdevProcess;

// Returns the address in the byte order inet_pton stores, which is the form compared against
// spec.t.ip.ipAddress.
uint32_t Ip(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

// What one vdev process reports about itself when asked during discovery.
struct Device {
  const char* address;
  uint32_t serial;
  uint8_t model;
  uint8_t module;
};
// The two devices differ in serial, model and module address, so each check can tell which one
// answered.
const Device kFirst = {testsupport::kPrivateAddressA, 0x40F5849A, 4, 6};
const Device kSecond = {testsupport::kPrivateAddressB, 0x0F5849B0, 17, 8};

// The serial is passed as eight upper-case hex digits. Port 0 lets the process pick its port, and
// Port() reports the one it chose, with 0 meaning the process did not start. EXPECT is used
// instead of ASSERT because this function returns a value.
std::unique_ptr<VdevProcess> Start(const Device& device) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08X", device.serial);
  auto process = std::make_unique<VdevProcess>(
      std::vector<std::string>{"--tcp", std::string(device.address) + ":0", "--serial", serial, "--model",
                               std::to_string(device.model), "--module", std::to_string(device.module), "--discovery"});
  EXPECT_NE(process->Port(), 0) << process->line();
  return process;
}

class DiscoverOverTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test before any process starts when the private network is unavailable.
    PRIVATE_NETWORK_OR_SKIP();
    first_ = Start(kFirst);
    second_ = Start(kSecond);
  }
  // A module with sharing off and fallback as given.
  static std::unique_ptr<Module> MakeModule(uint8_t model, bool fallback = false) {
    auto module = std::make_unique<Module>(2, model);
    VelnetConfig config = Unshared();
    config.fallback = fallback;
    EXPECT_EQ(module->setConfig(config), aErrNone);
    return module;
  }

  std::unique_ptr<VdevProcess> first_;
  std::unique_ptr<VdevProcess> second_;
};

TEST_F(DiscoverOverTcp, BySerialNumber) {
  auto module = MakeModule(0);
  // Of the two devices that answer discovery, only the one with this serial is taken.
  ASSERT_EQ(module->connect(TCPIP, kSecond.serial), aErrNone);
  EXPECT_TRUE(module->isConnected());
  EXPECT_EQ(module->getModuleAddress(), kSecond.module);  // auto-networking asked
  linkSpec spec{};
  ASSERT_EQ(module->getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, TCPIP);
  EXPECT_EQ(spec.serialNumber, kSecond.serial);
  EXPECT_EQ(spec.t.ip.ipAddress, Ip(kSecond.address));
  // The link uses the port the second process chose, not a fixed one.
  EXPECT_EQ(spec.t.ip.ipPort, second_->Port());
  SystemClass system;
  ASSERT_EQ(system.init(module.get(), 0), aErrNone);
  uint8_t model = 0;
  ASSERT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, kSecond.model);

  // Serial number 0 is refused before anything is asked.
  auto other = MakeModule(0);
  EXPECT_EQ(other->connect(TCPIP, 0), aErrParam);
  EXPECT_FALSE(other->isConnected());
}

TEST_F(DiscoverOverTcp, WithoutSerialNumberTheFirstOfTheModel) {
  auto wanted = MakeModule(kSecond.model);
  // With serial 0, discovery takes the first device of the wanted model; here only the second
  // device has it.
  ASSERT_EQ(wanted->discoverAndConnect(TCPIP, 0), aErrNone);
  linkSpec spec{};
  ASSERT_EQ(wanted->getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.serialNumber, kSecond.serial);
  EXPECT_EQ(wanted->getModuleAddress(), kSecond.module);

  // Model 0 matches any device, so whichever answered first is accepted.
  auto any = MakeModule(0);
  ASSERT_EQ(any->discoverAndConnect(TCPIP, 0), aErrNone);
  ASSERT_EQ(any->getLinkSpecifier(&spec), aErrNone);
  EXPECT_TRUE(spec.serialNumber == kFirst.serial || spec.serialNumber == kSecond.serial) << spec.serialNumber;

  // Model 99 is no device's model; a failed connect also leaves no link specifier to read.
  auto none = MakeModule(99);
  EXPECT_EQ(none->discoverAndConnect(TCPIP, 0), aErrNotFound);
  EXPECT_FALSE(none->isConnected());
  EXPECT_EQ(none->getLinkSpecifier(&spec), aErrNotFound);
}

TEST_F(DiscoverOverTcp, NothingFoundIsNotFound) {
  // With fallback on as well: TCPIP is never tried again over another transport.
  for (bool fallback : {false, true}) {
    auto module = MakeModule(0, fallback);
    // A serial neither process has, so discovery finds nothing whether or not fallback is on.
    EXPECT_EQ(module->connect(TCPIP, 0x0BADF00D), aErrNotFound) << fallback;
    EXPECT_FALSE(module->isConnected());
  }
}

}  // namespace
}  // namespace objecttest
