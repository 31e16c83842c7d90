// Link: settings, connecting over TCP loopback, raw packets and the module address question.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devlib/Link.h"
#include "devlib/common/aLink.h"
#include "devlib/common/aLinkInternal.h"
#include "devlib/common/aStream.h"
#include "tests/devlib/object/ObjectTestSupport.h"
#include "tests/devlib/object/ScriptedDevice.h"
#include "tests/support/ClosedPort.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace objecttest {
namespace {

using Halvorix::Corvantis::Link;
using vdevtest::VdevProcess;

// The link entry a TCP link to this loopback port has in the registry (null when none).
aLinkEntry* TcpEntry(uint16_t port) {
  return sLookupEntryByIdentifier(Loopback(), port, TCPIP);
}

int16_t TcpUseCount(uint16_t port) {
  aLinkEntry* entry = TcpEntry(port);
  if (entry == nullptr) return 0;
  const int16_t count = sGetUseCount(entry);
  sReleaseEntry(&entry);
  return count;
}

// A loopback port whose connections never complete while the object lives: its listener has a backlog of 0 and
// a connection of its own fills that one place, so the kernel drops every further connection request.
class UnansweredPort {
 public:
  UnansweredPort() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Loopback();
    socklen_t length = sizeof address;
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 0) == 0 &&
          getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
          connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    port_ = ntohs(address.sin_port);
  }
  ~UnansweredPort() {
    close(filler_);
    close(listener_);
  }
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// The link engine's test gate, holding the first link's reading thread until released: that link's
// creation stays under way meanwhile (its start waits for the thread, and a start that gives up joins it).
class FirstLinkHeld {
 public:
  FirstLinkHeld() {
    {
      std::lock_guard<std::mutex> lock(State().mutex);
      State().held = false;
      State().released = false;
    }
    aLink_SetThreadGate(&Gate);
  }
  ~FirstLinkHeld() {
    Release();
    aLink_SetThreadGate(nullptr);
  }
  FirstLinkHeld(const FirstLinkHeld&) = delete;
  FirstLinkHeld& operator=(const FirstLinkHeld&) = delete;

  // Whether the first link's reading thread reached the gate within the time.
  bool AwaitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(State().mutex);
    return State().changed.wait_for(lock, timeout, [] { return State().held; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(State().mutex);
      State().released = true;
    }
    State().changed.notify_all();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
  };
  static Shared& State() {
    static Shared shared;
    return shared;
  }
  // The hold ends on release, or after 10 s so that a test that never releases still ends.
  static bool Gate(uint32_t, bool reading) {
    Shared& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!reading || state.held) return true;
    state.held = true;
    state.changed.notify_all();
    state.changed.wait_for(lock, std::chrono::seconds(10), [&] { return state.released; });
    return true;
  }
};

TEST(LinkSettings, NameSpecifierAndConfiguration) {
  Link link("router");
  EXPECT_STREQ(link.getName(), "router");
  linkSpec spec{};
  EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
  EXPECT_EQ(link.getLinkSpecifier(nullptr), aErrParam);

  VelnetConfig config;
  config.enabled = false;
  EXPECT_EQ(link.getConfig(&config), aErrNone);
  EXPECT_TRUE(config.enabled);
  EXPECT_TRUE(config.fallback);
  EXPECT_TRUE(config.localOnly);
  EXPECT_EQ(config.assignedPort, 0);
  EXPECT_EQ(config.networkInterface, Loopback());
  EXPECT_EQ(link.getConfig(nullptr), aErrParam);

  linkSpec serial{};
  serial.type = SERIAL;
  serial.serialNumber = 0x1234;
  serial.t.serial.baudRate = 115200;
  std::strcpy(serial.t.serial.portName, "/dev/ttyS7");
  EXPECT_EQ(link.setLinkSpecifier(serial), aErrNone);
  serial.t.serial.baudRate = 9600;  // the link keeps its own copy
  ASSERT_EQ(link.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, SERIAL);
  EXPECT_EQ(spec.t.serial.baudRate, 115200u);
  EXPECT_STREQ(spec.t.serial.portName, "/dev/ttyS7");

  EXPECT_EQ(link.setConfig(Unshared()), aErrNone);
  ASSERT_EQ(link.getConfig(&config), aErrNone);
  EXPECT_FALSE(config.enabled);
  EXPECT_FALSE(config.fallback);

  // The name is kept up to 1024 characters.
  const std::string longName(3000, 'n');
  Link named(longName.c_str());
  EXPECT_EQ(std::strlen(named.getName()), Link::kMaxNameLength);
  Link unnamed(nullptr);
  EXPECT_STREQ(unnamed.getName(), "");

  Link made(TcpSpec(4242), "made");
  ASSERT_EQ(made.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.t.ip.ipPort, 4242);
}

TEST(LinkSettings, WithoutLinkNumber) {
  Link link("idle");
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.getStatus(), static_cast<uint32_t>(aLinkStatusError));
  EXPECT_EQ(link.disconnect(), aErrNone);
  EXPECT_EQ(link.reset(), aErrNone);
  EXPECT_EQ(link.enablePooledPackets(true), aErrParam);
  uint8_t address = 9;
  EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
  EXPECT_EQ(address, 0);
  const uint8_t data[1] = {1};
  EXPECT_EQ(link.sendPacket(6, 23, 1, data), aErrConnection);
  uint8_t buffer[28];
  uint8_t length = 1;
  EXPECT_EQ(link.receivePacket(6, data, &length, buffer), aErrConnection);
  Link other("other");
  EXPECT_EQ(link.connectThroughLinkModule(other), aErrInitialization);
}

TEST(LinkConnect, RefusalsByTransport) {
  struct Case {
    const char* what;
    bool hasSpec;
    linkType type;
    bool enabled;
    aErr expected;
  };
  const Case cases[] = {
      {"no specifier", false, INVALID, false, aErrConfiguration},
      {"unset transport", true, INVALID, false, aErrMode},
      {"unknown transport", true, static_cast<linkType>(9), false, aErrMode},
      {"VELNET without sharing", true, VELNET, false, aErrConfiguration},
      // No link-sharing server can be reached or started: no link.
      {"VELNET with sharing", true, VELNET, true, aErrConnection},
      {"USB behind a sharing server", true, USB, true, aErrConnection},
  };
  for (const Case& c : cases) {
    Link link(c.what);
    VelnetConfig config = Unshared();
    config.enabled = c.enabled;
    ASSERT_EQ(link.setConfig(config), aErrNone);
    if (c.hasSpec) {
      linkSpec spec{};
      spec.type = c.type;
      spec.serialNumber = 0x40F5849A;
      spec.t.ip.ipAddress = Loopback();
      spec.t.ip.ipPort = 1;
      ASSERT_EQ(link.setLinkSpecifier(spec), aErrNone);
    }
    EXPECT_EQ(link.connect(), c.expected) << c.what;
    EXPECT_FALSE(link.isConnected()) << c.what;
    EXPECT_EQ(link.getStatus(), static_cast<uint32_t>(aLinkStatusError)) << c.what;
  }
}

TEST(LinkConnect, UnreachableDeviceLeavesNoNumberAndCanBeRetried) {
  testsupport::ClosedPort closed;
  ASSERT_TRUE(closed.ok());
  Link link(TcpSpec(static_cast<uint16_t>(closed.port())), "closed");
  EXPECT_EQ(link.connect(), aErrConnection);
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(TcpEntry(static_cast<uint16_t>(closed.port())), nullptr);

  VdevProcess device(VdevTcp());
  ASSERT_TRUE(device.started());
  ASSERT_EQ(link.setLinkSpecifier(TcpSpec(device.Port())), aErrNone);
  EXPECT_EQ(link.connect(), aErrNone);
  EXPECT_TRUE(link.isConnected());
}

TEST(LinkConnect, ConnectedLinkKeepsItsSettingsUntilDisconnected) {
  VdevProcess device(VdevTcp());
  ASSERT_TRUE(device.started());
  Link link(TcpSpec(device.Port()), "vdev");
  ASSERT_EQ(link.connect(), aErrNone);
  EXPECT_TRUE(link.isConnected());
  EXPECT_EQ(link.getStatus(), static_cast<uint32_t>(aLinkStatusRunning));
  EXPECT_EQ(TcpUseCount(device.Port()), 1);

  EXPECT_EQ(link.connect(), aErrConnection);
  EXPECT_EQ(link.setConfig(VelnetConfig{}), aErrMode);
  EXPECT_EQ(link.setConnectTimeout(100), aErrMode);
  EXPECT_EQ(link.setLinkSpecifier(TcpSpec(1)), aErrBusy);
  linkSpec spec{};
  ASSERT_EQ(link.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.t.ip.ipPort, device.Port());
  EXPECT_EQ(link.enablePooledPackets(true), aErrNone);
  EXPECT_EQ(link.enablePooledPackets(false), aErrNone);

  EXPECT_EQ(link.disconnect(), aErrNone);
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.getStatus(), static_cast<uint32_t>(aLinkStatusError));
  EXPECT_EQ(TcpEntry(device.Port()), nullptr);
  EXPECT_EQ(link.setConfig(VelnetConfig{}), aErrNone);
  EXPECT_EQ(link.setLinkSpecifier(TcpSpec(1)), aErrNone);

  // Connected again after a disconnect; destruction releases the number.
  ASSERT_EQ(link.setLinkSpecifier(TcpSpec(device.Port())), aErrNone);
  {
    Link again(TcpSpec(device.Port()), "again");
    ASSERT_EQ(again.connect(), aErrNone);
    EXPECT_EQ(TcpUseCount(device.Port()), 1);
  }
  EXPECT_EQ(TcpEntry(device.Port()), nullptr);
}

TEST(LinkConnect, TcpConnectGivesUpWithinTheLinksBound) {
  UnansweredPort unanswered;
  ASSERT_TRUE(unanswered.ok());
  Link link(TcpSpec(unanswered.port()), "unanswered");
  ASSERT_EQ(link.setConnectTimeout(300), aErrNone);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link.connect(), aErrConnection);
  // Well before the socket's default bound would end the connect.
  EXPECT_LT(MsSince(start), aSTREAM_SOCKET_CONNECT_MS);
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(TcpEntry(unanswered.port()), nullptr);
}

// A TCP link's creation waits only for another creation to the same address and port: while one device's link is
// being created, a link to another device is made, and a second link to the first device waits and then shares
// its link.
TEST(LinkConnect, TcpCreationWaitsOnlyForItsOwnDevice) {
  VdevProcess first(VdevTcp());
  VdevProcess other(VdevTcp());
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(other.started());
  FirstLinkHeld gate;
  Link held(TcpSpec(first.Port()), "held");
  std::atomic<bool> heldDone{false};
  aErr heldResult = aErrUnknown;
  std::thread creating([&] {
    heldResult = held.connect();
    heldDone = true;
  });
  ASSERT_TRUE(gate.AwaitHeld(std::chrono::seconds(10)));

  Link sameDevice(TcpSpec(first.Port()), "same device");
  aErr sameResult = aErrUnknown;
  std::thread sharing([&] { sameResult = sameDevice.connect(); });
  Link otherDevice(TcpSpec(other.Port()), "other device");
  EXPECT_EQ(otherDevice.connect(), aErrNone);
  EXPECT_FALSE(heldDone.load()) << "the other device's link waited for the held creation";

  gate.Release();
  creating.join();
  sharing.join();
  EXPECT_EQ(heldResult, aErrNone);
  EXPECT_EQ(sameResult, aErrNone);
  EXPECT_TRUE(held.isConnected());
  EXPECT_TRUE(sameDevice.isConnected());
  EXPECT_EQ(TcpUseCount(first.Port()), 2);
  EXPECT_EQ(TcpUseCount(other.Port()), 1);
}

TEST(LinkConnect, ResetKeepsTheLinkRunning) {
  VdevProcess device(VdevTcp());
  ASSERT_TRUE(device.started());
  Link link(TcpSpec(device.Port()), "vdev");
  ASSERT_EQ(link.connect(), aErrNone);
  EXPECT_EQ(link.reset(), aErrNone);
  EXPECT_TRUE(link.isConnected());
  uint8_t address = 0;
  EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
  EXPECT_EQ(address, 6);
}

TEST(LinkConnect, TakingOverAnotherLinkSharesItsNumber) {
  VdevProcess device(VdevTcp());
  ASSERT_TRUE(device.started());
  Link router(TcpSpec(device.Port()), "router");
  ASSERT_EQ(router.connect(), aErrNone);

  Link behind("behind");
  ASSERT_EQ(behind.setConfig(Unshared()), aErrNone);
  // Without a specifier of its own there is nothing to connect with, and no number is left behind.
  EXPECT_EQ(behind.connectThroughLinkModule(router), aErrConfiguration);
  EXPECT_FALSE(behind.isConnected());
  EXPECT_EQ(behind.getStatus(), static_cast<uint32_t>(aLinkStatusError));
  EXPECT_EQ(behind.disconnect(), aErrNone);
  EXPECT_EQ(TcpUseCount(device.Port()), 1);
  EXPECT_TRUE(router.isConnected());

  ASSERT_EQ(behind.setLinkSpecifier(TcpSpec(device.Port())), aErrNone);
  ASSERT_EQ(behind.connectThroughLinkModule(router), aErrNone);
  EXPECT_TRUE(behind.isConnected());
  EXPECT_EQ(TcpUseCount(device.Port()), 2);
  // Holding a number already, it does not take another.
  EXPECT_EQ(behind.connectThroughLinkModule(router), aErrConnection);
  EXPECT_EQ(TcpUseCount(device.Port()), 2);

  EXPECT_EQ(behind.disconnect(), aErrNone);
  EXPECT_EQ(TcpUseCount(device.Port()), 1);
  EXPECT_TRUE(router.isConnected());
}

TEST(LinkRawPackets, ArgumentsAreCheckedBeforeSending) {
  ScriptedDevice device;
  ASSERT_TRUE(device.ok());
  Link link(device.Spec(), "scripted");
  ASSERT_EQ(link.connect(), aErrNone);

  std::vector<uint8_t> data(28, 0x5A);
  EXPECT_EQ(link.sendPacket(6, 23, 28, data.data()), aErrParam);
  EXPECT_EQ(link.sendPacket(6, 23, 1, nullptr), aErrParam);
  for (uint8_t module : {0, 3, 0xAD, 0xAF}) EXPECT_EQ(link.sendPacket(module, 23, 1, data.data()), aErrPacket);

  uint8_t buffer[28];
  uint8_t length = 1;
  EXPECT_EQ(link.receivePacket(0, data.data(), &length, buffer), aErrPacket);
  EXPECT_EQ(link.receivePacket(7, data.data(), &length, buffer), aErrPacket);
  EXPECT_EQ(link.receivePacket(6, data.data(), nullptr, buffer), aErrParam);
  EXPECT_EQ(link.receivePacket(6, data.data(), &length, nullptr), aErrParam);
  EXPECT_EQ(link.receivePacket(6, nullptr, &length, buffer), aErrParam);
  length = 29;
  EXPECT_EQ(link.receivePacket(6, data.data(), &length, buffer), aErrParam);
  EXPECT_EQ(length, 29);

  // Nothing of the refused calls reached the device.
  const uint8_t one[] = {7};
  ASSERT_EQ(link.sendPacket(6, 23, 1, one), aErrNone);
  ASSERT_TRUE(device.WaitReceived(1));
  EXPECT_EQ(device.Received().size(), 1u);
}

// A device that answers and then goes away (a loader answering its start, then restarting): the answer
// that came before the link went down is still taken, at once; after it, nothing more is waited for.
TEST(LinkRawPackets, AnswerReceivedBeforeTheLinkWentDownIsTaken) {
  ScriptedDevice device;
  ASSERT_TRUE(device.ok());
  Link link(device.Spec(), "scripted");
  ASSERT_EQ(link.connect(), aErrNone);
  ASSERT_TRUE(device.Send(From(6, {95, 5, 0})));
  device.Hangup();
  ASSERT_TRUE(link.awaitNotConnected(10000));

  const uint8_t match[] = {95, 5};
  uint8_t buffer[28] = {};
  uint8_t length = sizeof match;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(link.receivePacket(6, match, &length, buffer), aErrNone);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), (std::vector<uint8_t>{95, 5, 0}));
  length = sizeof match;
  EXPECT_EQ(link.receivePacket(6, match, &length, buffer), aErrConnection);
  EXPECT_LT(MsSince(start), 500);
}

TEST(LinkRawPackets, LargestPacketAndLeadingByteMatch) {
  ScriptedDevice device;
  ASSERT_TRUE(device.ok());
  // Echo command 23: answers first a stray short packet, then one that starts with the same two
  // bytes but is too short for a three-byte match, then the echo.
  device.SetHandler([](const WirePacket& packet) -> std::vector<WirePacket> {
    if (packet.data[0] != 23) return {};
    return {From(6, {24}), From(6, {23, packet.data[1]}), From(6, packet.data)};
  });
  Link link(device.Spec(), "scripted");
  ASSERT_EQ(link.connect(), aErrNone);

  std::vector<uint8_t> data(27);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(link.sendPacket(6, 23, 27, data.data()), aErrNone);
  ASSERT_TRUE(device.WaitReceived(1));
  const WirePacket sent = device.Received()[0];
  EXPECT_EQ(sent.address, 6);
  ASSERT_EQ(sent.data.size(), 28u);
  EXPECT_EQ(sent.data[0], 23);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.data.begin() + 1));

  const uint8_t match[] = {23, 1, 2};
  uint8_t buffer[28] = {};
  uint8_t length = sizeof match;
  ASSERT_EQ(link.receivePacket(6, match, &length, buffer), aErrNone);
  EXPECT_EQ(length, 28);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 28), sent.data);

  // The two-byte packet that starts like the match was not taken; a match of its length takes it.
  length = 2;
  ASSERT_EQ(link.receivePacket(6, match, &length, buffer), aErrNone);
  EXPECT_EQ(length, 2);
  // A match of no bytes takes whatever comes first.
  length = 0;
  ASSERT_EQ(link.receivePacket(6, match, &length, buffer), aErrNone);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(buffer[0], 24);

  const auto start = std::chrono::steady_clock::now();
  length = 1;
  EXPECT_EQ(link.receivePacket(6, match, &length, buffer), aErrTimeout);
  EXPECT_GE(MsSince(start), 900);

  // A time-out of 0 takes only what has come already; another time-out bounds the wait.
  ASSERT_EQ(link.sendPacket(6, 23, 1, data.data()), aErrNone);
  for (int i = 0; i < 2; ++i) {  // both {23, 1}: the {24} before the second is in too
    length = 1;
    EXPECT_EQ(link.receivePacket(6, match, &length, buffer, 2000), aErrNone);
    EXPECT_EQ(length, 2);
  }
  const auto unbounded = std::chrono::steady_clock::now();
  length = 0;
  EXPECT_EQ(link.receivePacket(6, match, &length, buffer, 0), aErrNone);
  EXPECT_EQ(length, 1);
  length = 0;
  EXPECT_EQ(link.receivePacket(6, match, &length, buffer, 0), aErrTimeout);
  EXPECT_LT(MsSince(unbounded), 900);  // not the standard wait
  const auto bounded = std::chrono::steady_clock::now();
  EXPECT_EQ(link.receivePacket(6, match, &length, buffer, 200), aErrTimeout);
  EXPECT_GE(MsSince(bounded), 190);
}

TEST(LinkModuleAddress, AnsweredAndUnanswered) {
  ScriptedDevice device(0x0C);
  ASSERT_TRUE(device.ok());
  Link link(device.Spec(), "scripted");
  ASSERT_EQ(link.connect(), aErrNone);
  uint8_t address = 0;
  EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
  EXPECT_EQ(address, 0x0C);
  EXPECT_EQ(link.getModuleAddress(nullptr), aErrParam);

  device.SetAnswersAddress(false);
  const size_t asked = device.AddressQuestions();
  const auto start = std::chrono::steady_clock::now();
  address = 0x55;
  EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
  EXPECT_GE(MsSince(start), 900);
  EXPECT_EQ(address, 0);
  EXPECT_EQ(device.AddressQuestions(), asked + 1);
  EXPECT_TRUE(link.isConnected());
}

}  // namespace
}  // namespace objecttest
