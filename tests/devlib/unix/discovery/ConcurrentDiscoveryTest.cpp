// TCPIP discovery from several threads of one process at once, as the updates of several devices search for
// their devices: every search finds its device (the answers all come to one port, so searches with sockets of
// their own would take each other's), and a search for a device that is not there does not hold up the others
// for its silence time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devlib/common/aDiscovery.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Hex(uint32_t serial) {
  char text[9];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

TEST(ConcurrentDiscovery, EverySearchFindsItsDeviceAndNoneWaitsForAnother) {
  PRIVATE_NETWORK_OR_SKIP();
  constexpr int kDevices = 6;
  std::vector<std::unique_ptr<vdevtest::VdevProcess>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<vdevtest::VdevProcess>(std::vector<std::string>{
        "--tcp", std::string(testsupport::kPrivateAddressA) + ":0", "--discovery", "--serial", Hex(0x7E570200 + i)}));
    ASSERT_NE(devices.back()->Port(), 0) << devices.back()->line();
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint32_t> found(kDevices + 1, 0);
    std::vector<double> seconds(kDevices + 1, 0);
    std::vector<std::thread> threads;
    // One more search, for a device nobody plays: it waits out the silence; the others must not wait for it.
    for (int i = 0; i <= kDevices; ++i) {
      threads.emplace_back([i, &found, &seconds] {
        const auto start = Clock::now();
        linkSpec* spec = aDiscovery_FindModule(TCPIP, 0x7E570200 + i, 0);
        seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
        if (spec != nullptr) found[i] = spec->serialNumber;
        aLinkSpec_Destroy(&spec);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kDevices; ++i) {
      EXPECT_EQ(found[i], 0x7E570200u + i) << "search " << i;
      EXPECT_LT(seconds[i], 1.0) << "search " << i << " waited for another";
    }
    EXPECT_EQ(found[kDevices], 0u);
    EXPECT_GE(seconds[kDevices], aDISCOVERY_TCPIP_SILENCE_MS / 1000.0 - 0.05);
  }
  for (auto& device : devices) EXPECT_EQ(device->Stop(), 0);
}

}  // namespace
