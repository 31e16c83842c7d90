// The multicast sockets, inside a private network namespace (tests/support/PrivateNetwork.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "devlib/common/aDiscovery.h"
#include "tests/support/PrivateNetwork.h"

namespace {

using Clock = std::chrono::steady_clock;

// Same text-to-address helper as in the other discovery tests; unparsable text gives 0.
uint32_t Ip(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

// Owns a handle for the test's length.
struct Handle {
  // The handle is destroyed at the end of its scope, so a failing ASSERT partway through still
  // frees the socket and its port for the next test.
  explicit Handle(aMulticast* made) : h(made) {}
  ~Handle() {
    if (h != nullptr) aMulticast_Destroy(&h);
  }
  aMulticast* h;
};

// The group and ports of the searches for sharing servers (a question port, its answer port).
const uint32_t kGroup = Ip("224.0.0.7");
// Receivers bind this port; some tests also use the one above it.
constexpr uint16_t kPort = 9850;

class Multicast : public testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running when no private network can be made.
  void SetUp() override { PRIVATE_NETWORK_OR_SKIP(); }
};

TEST_F(Multicast, SenderReachesReceiverOnTheInterface) {
  struct Case {
    const char* interfaceAddress;  // what the caller passes
    const char* group;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", "224.0.0.7"},  // loopback
      {"127.0.0.1", "224.0.0.7"},
      {testsupport::kPrivateAddressA, "232.2.2.3"},
  };
  uint16_t port = kPort;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interfaceAddress);
    // The receiver is created before the sender sends. A datagram sent before anyone is bound and
    // joined to the group would be lost.
    Handle receiver(aMulticast_Create(Ip(c.interfaceAddress), Ip(c.group), port, false));
    Handle sender(aMulticast_Create(Ip(c.interfaceAddress), Ip(c.group), port, true));
    ASSERT_NE(receiver.h, nullptr);
    ASSERT_NE(sender.h, nullptr);
    const uint8_t question[4] = {0xBA, 0xDC, 0xCD, 0xAB};
    EXPECT_EQ(aMulticast_Send(sender.h, question, sizeof question), 4);
    uint8_t got[128] = {};
    // Receive returns the length of the datagram it delivered.
    ASSERT_EQ(aMulticast_Receive(receiver.h, got, sizeof got), 4);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(question, question + 4));
    ++port;
  }
}

// The last argument to Create makes a handle a sender or a receiver. Using one the other way gets
// -3, and a null buffer gets -2.
TEST_F(Multicast, EachHandleWorksOneWay) {
  Handle receiver(aMulticast_Create(0, kGroup, kPort, false));
  Handle sender(aMulticast_Create(0, kGroup, kPort, true));
  ASSERT_NE(receiver.h, nullptr);
  ASSERT_NE(sender.h, nullptr);
  uint8_t buffer[8] = {};
  EXPECT_EQ(aMulticast_Send(receiver.h, buffer, sizeof buffer), -3);
  EXPECT_EQ(aMulticast_Receive(sender.h, buffer, sizeof buffer), -3);
  EXPECT_EQ(aMulticast_Receive(receiver.h, nullptr, sizeof buffer), -2);
}

TEST_F(Multicast, AReceiverNeedsAPortOfItsOwn) {
  // Another receiver holds the port.
  Handle holder(aMulticast_Create(0, kGroup, kPort, false));
  ASSERT_NE(holder.h, nullptr);
  EXPECT_EQ(aMulticast_Create(0, kGroup, kPort, false), nullptr);

  // A plain socket holds it, even one that allows address reuse: the receiver does not.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kPort + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  EXPECT_EQ(aMulticast_Create(0, kGroup, kPort + 1, false), nullptr);
  // Closing the socket frees the port above kPort for the receiver made further down.
  close(fd);

  // A sender binds nothing, and a free port makes a receiver.
  Handle sender(aMulticast_Create(0, kGroup, kPort, true));
  EXPECT_NE(sender.h, nullptr);
  Handle free(aMulticast_Create(0, kGroup, kPort + 1, false));
  EXPECT_NE(free.h, nullptr);
}

// A group that is not a multicast address is refused for both roles.
TEST_F(Multicast, AGroupMustBeAMulticastAddress) {
  EXPECT_EQ(aMulticast_Create(0, Ip(testsupport::kPrivateAddressB), kPort, false), nullptr);
  EXPECT_EQ(aMulticast_Create(0, Ip(testsupport::kPrivateAddressB), kPort, true), nullptr);
}

// With nothing queued, Receive gives up after about one second and returns -1. The upper bound
// leaves room for scheduling delays.
TEST_F(Multicast, ReceiveWaitsOneSecond) {
  Handle receiver(aMulticast_Create(0, kGroup, kPort, false));
  ASSERT_NE(receiver.h, nullptr);
  uint8_t buffer[16];
  const auto start = Clock::now();
  EXPECT_EQ(aMulticast_Receive(receiver.h, buffer, sizeof buffer), -1);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 3.0);
}

// Both datagrams are queued before the first read. The 200-byte one does not fit the 128-byte
// buffer and is dropped with -1 instead of being cut short. The exact-size one that follows is
// delivered whole.
TEST_F(Multicast, ADatagramIsHandedOutWholeOrNotAtAll) {
  Handle receiver(aMulticast_Create(0, kGroup, kPort, false));
  Handle sender(aMulticast_Create(0, kGroup, kPort, true));
  ASSERT_NE(receiver.h, nullptr);
  ASSERT_NE(sender.h, nullptr);
  const std::vector<uint8_t> longer(200, 0x5A), exact(128, 0xA5);
  ASSERT_EQ(aMulticast_Send(sender.h, longer.data(), longer.size()), 200);
  ASSERT_EQ(aMulticast_Send(sender.h, exact.data(), exact.size()), 128);
  std::vector<uint8_t> buffer(128, 0);
  EXPECT_EQ(aMulticast_Receive(receiver.h, buffer.data(), buffer.size()), -1) << "a longer datagram is dropped";
  EXPECT_EQ(aMulticast_Receive(receiver.h, buffer.data(), buffer.size()), 128);
  EXPECT_EQ(buffer, exact);
}

TEST_F(Multicast, DestroyNullsTheHandleOnce) {
  aMulticast* handle = aMulticast_Create(0, kGroup, kPort, true);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(aMulticast_Destroy(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  // The pointer is null after the first Destroy, so the second is refused with -2.
  EXPECT_EQ(aMulticast_Destroy(&handle), -2);
  // The receiver's port is free again once its handle is gone.
  aMulticast* receiver = aMulticast_Create(0, kGroup, kPort, false);
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
  Handle again(aMulticast_Create(0, kGroup, kPort, false));
  // A new receiver can bind the same port only because the earlier receiver's handle was
  // destroyed.
  EXPECT_NE(again.h, nullptr);
}

}  // namespace
