// linkshare: the serving process announces itself, client processes each get their own replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "devlib/common/aLink.h"
#include "devlib/common/aServer.h"
#include "tests/support/RunProcess.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace {

using vdevtest::VdevProcess;
using vdevtest::VdevStats;

std::string Program() {
  // UPDATER_BIN_DIR is a macro naming the directory that linkshare is run from.
  return std::string(UPDATER_BIN_DIR) + "/linkshare";
}

TEST(LinkShareTool, ClientProcessesEachGetTheirOwnReplies) {
  // Port 0 lets the system pick a free port, which device.Port() reports.
  VdevProcess device({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(device.started()) << device.line();
  // The address is passed in network byte order.
  const uint32_t served = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), device.Port());
  ASSERT_NE(served, 0u);
  uint16_t port = 0;
  uint32_t interface = 0;
  // aLink_ShareLink reports the port it serves on, which the client processes connect to.
  uint32_t link = aLink_ShareLink(served, &port, &interface, 1);
  ASSERT_NE(link, 0u);
  constexpr int kClients = 4;
  std::vector<testsupport::ProcessResult> results(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // All four clients run at once against the same shared link, each with its own id.
    threads.emplace_back([&, i] {
      results[i] = testsupport::RunProcess({Program(), "echo", "--server", "127.0.0.1:" + std::to_string(port),
                                            "--requests", "500", "--id", std::to_string(i + 1)});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(results[i].status, 0) << results[i].out << results[i].err;
    // Each client must get all 500 replies, none lost and none meant for another client.
    EXPECT_NE(results[i].out.find("replies 500 lost 0 misrouted 0"), std::string::npos) << results[i].out;
  }
  EXPECT_EQ(aLink_Destroy(&link), aErrNone);
  device.Stop();
  VdevStats stats;
  ASSERT_TRUE(device.Stats(&stats)) << device.stderrText();
  // The device counted 2000 echo requests, 4 × 500, so every request reached it exactly once.
  EXPECT_EQ(stats.echoRequests, kClients * 500u);
}

TEST(LinkShareTool, ServesADeviceToOtherProcesses) {
  VdevProcess device({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(device.started());
  // The serving process announces itself and serves until it is ended (here by the time-out).
  testsupport::ProcessOptions options;
  // serve does not end by itself; the 3 s time-out stops it, and its output is read afterwards.
  options.timeoutMs = 3000;
  const std::string line =
      testsupport::RunProcess(
          {Program(), "serve", "--tcp", "127.0.0.1:" + std::to_string(device.Port())},
          options)
          .out;
  EXPECT_NE(line.find("serving 127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("module 6 model 4"), std::string::npos) << line;
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"serve"}, {"serve", "--tcp", "nowhere"}, {"echo"}, {"echo", "--server", "127.0.0.1:0"}, {"other"},
           {"find", "--interface", "eth0"}, {"find", "--interface"}, {"find", "extra"}}) {
    std::vector<std::string> argv = {Program()};
    argv.insert(argv.end(), bad.begin(), bad.end());
    // Malformed command lines end with status 2, and the unreachable server below ends with status
    // 1.
    EXPECT_EQ(testsupport::RunProcess(argv).status, 2) << bad[0];
  }
  // Nobody serves on port 1.
  const auto unserved = testsupport::RunProcess({Program(), "echo", "--server", "127.0.0.1:1"});
  EXPECT_EQ(unserved.status, 1);
  EXPECT_NE(unserved.err.find("no link-sharing server at 127.0.0.1:1"), std::string::npos) << unserved.err;
}

}  // namespace
