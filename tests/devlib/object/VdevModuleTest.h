// A vdev program on TCP loopback and a module connected to it (sharing off, auto-networking on), for the
// object layer's tests against the virtual device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devlib/Link.h"
#include "devlib/Module.h"
#include "tests/devlib/object/ObjectTestSupport.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace objecttest {

class VdevModuleTest : public ::testing::Test {
 protected:
  // Starts the device with args (after those of a TCP device on a free port) and connects the module.
  void Start(std::vector<std::string> args) {
    device_ = std::make_unique<vdevtest::VdevProcess>(VdevTcp(std::move(args)));
    ASSERT_TRUE(device_->started()) << device_->stderrText();
    ASSERT_EQ(module_.setConfig(Unshared()), aErrNone);
    ASSERT_EQ(module_.connectFromSpec(TcpSpec(device_->Port())), aErrNone);
    link_ = module_.getLink();
    ASSERT_NE(link_, nullptr);
  }
  // Disconnects, stops the device and reads its counters.
  vdevtest::VdevStats Stop() {
    module_.disconnect();
    EXPECT_EQ(device_->Stop(), 0);
    vdevtest::VdevStats stats;
    EXPECT_TRUE(device_->Stats(&stats)) << device_->stderrText();
    return stats;
  }

  std::unique_ptr<vdevtest::VdevProcess> device_;
  Halvorix::Corvantis::Module module_{6, 0};
  Halvorix::Corvantis::Link* link_ = nullptr;
};

}  // namespace objecttest
