// Several client processes on one emulated USB device: this program hosts the USB simulator's
// device (it runs under the umockdev preload library) and serves it through a link-sharing server;
// linkshare client processes reach it over TCP loopback, each with its own request stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devlib/Module.h"
#include "devlib/common/aStreamUSB.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/RunProcess.h"
#include "tools/usbsim/UsbSimulator.h"
#include "tools/usbsim/VirtualDeviceBackend.h"

namespace {

using Halvorix::Corvantis::Module;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr int kClients = 4;
constexpr int kRequests = 300;

std::string Program() {
  return std::string(UPDATER_BIN_DIR) + "/linkshare";
}

TEST(LinkShareUsb, ClientProcessesOnOneUsbDeviceEachGetTheirOwnReplies) {
  // The searches below multicast on loopback, so they run only inside a private namespace of this
  // test's own; the clients need none.
  std::string why;
  const bool searchable = testsupport::EnterPrivateNetwork(&why);
  usbsim::UsbSimulator sim;
  vdev::DeviceConfig config;
  config.serial = kSerial;
  config.model = 17;
  config.moduleAddress = 8;
  auto backend = std::make_shared<usbsim::VirtualDeviceBackend>(config);
  usbsim::DeviceSpec device;
  device.serial = kSerial;
  device.productId = config.model;
  device.backend = backend;
  sim.AddDevice(device);

  {
    Module module(8, 0);  // the default configuration: the USB link goes behind a local server
    linkSpec usb{};
    usb.type = USB;
    usb.serialNumber = kSerial;
    ASSERT_EQ(module.connectFromSpec(usb), aErrNone);
    VelnetConfig velnet;
    ASSERT_EQ(module.getConfig(&velnet), aErrNone);
    ASSERT_NE(velnet.assignedPort, 0);
    const std::string port = std::to_string(velnet.assignedPort);

    // Another process finds the server by the loopback search.
    if (searchable) {
      const auto found = testsupport::RunProcess({Program(), "find"});
      EXPECT_EQ(found.status, 0) << found.err;
      EXPECT_EQ(found.out, "found 40F5849A model 17 at 127.0.0.1:" + port + "\n");
    }

    // Each client sends its own numbered echo requests one after another, all at the same time;
    // linkshare fails unless every reply came back to it, in order and unchanged. One shell starts
    // them and fails when any of them does (each prints its one line in a single write).
    const std::string echo = Program() + " echo --server 127.0.0.1:" + port + " --requests " +
                             std::to_string(kRequests) + " --id ";
    std::string script;
    for (int i = 1; i <= kClients; ++i) script += echo + std::to_string(i) + " & pids=\"$pids $!\"; ";
    script += "failed=0; for p in $pids; do wait $p || failed=1; done; exit $failed";
    const auto clients = testsupport::RunProcess({"/bin/sh", "-c", script});
    EXPECT_EQ(clients.status, 0) << clients.out << clients.err;
    const std::string each = "replies " + std::to_string(kRequests) + " lost 0 misrouted 0";
    size_t lines = 0;
    for (size_t at = clients.out.find(each); at != std::string::npos; at = clients.out.find(each, at + 1)) ++lines;
    EXPECT_EQ(lines, size_t{kClients}) << clients.out;

    // A module of this process that asks for the device by USB cannot open it (the server holds it)
    // and falls back to the search, which leads it to the server.
    if (searchable) {
      Module other(8, 0);
      ASSERT_EQ(other.discoverAndConnect(USB, kSerial), aErrNone);
      linkSpec used{};
      ASSERT_EQ(other.getLinkSpecifier(&used), aErrNone);
      EXPECT_EQ(used.type, VELNET);
      EXPECT_EQ(used.t.ip.ipPort, velnet.assignedPort);
      uint32_t build = 0;
      EXPECT_EQ(other.getBuild(&build), aErrNone);
      EXPECT_EQ(other.disconnect(), aErrNone);
    } else {
      std::printf("searches not run: %s\n", why.c_str());
    }

    EXPECT_EQ(module.disconnect(), aErrNone);
  }
  EXPECT_EQ(backend->Device().GetStats().echoRequests, uint64_t{kClients} * kRequests);
  Corvantis_libusb_exit();
}

}  // namespace
