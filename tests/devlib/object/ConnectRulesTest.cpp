// Waiting for a link to run when connecting: each engine status, on links over an in-process device
// stream whose answers the test holds back or lets through.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devlib/ConnectRules.h"
#include "devlib/common/aLink.h"
#include "tests/devlib/common/engine/DeviceStream.h"
#include "tests/devlib/object/ObjectTestSupport.h"

namespace objecttest {
namespace {

using Halvorix::Corvantis::fallbackType;
using Halvorix::Corvantis::LinkWaitAction;
using Halvorix::Corvantis::linkWaitAction;
using Halvorix::Corvantis::waitForLink;

// Polls the predicate every 2 ms and gives up once the deadline has passed. The predicate is
// checked before the clock, so one that already holds returns true even with a zero time-out.
template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Maps each engine status to what waiting on the link should do. The last three cases are status
// numbers with no named constant, including the largest 32-bit value; they must all come out as
// UnknownStatus rather than fall into a neighbouring case.
TEST(LinkWait, WhatEachStatusMeans) {
  struct Case {
    uint32_t status;
    LinkWaitAction action;
  };
  const Case cases[] = {
      {aLinkStatusStopped, LinkWaitAction::AwaitStart},
      {aLinkStatusStarting, LinkWaitAction::AwaitStart},
      {aLinkStatusRunning, LinkWaitAction::Ready},
      {aLinkStatusStopping, LinkWaitAction::Busy},
      {aLinkStatusSyncing, LinkWaitAction::AwaitSync},
      {aLinkStatusInvalidStream, LinkWaitAction::Failed},
      {aLinkStatusIOError, LinkWaitAction::Failed},
      {aLinkStatusError, LinkWaitAction::Failed},
      {7, LinkWaitAction::UnknownStatus},
      {9, LinkWaitAction::UnknownStatus},
      {0xFFFFFFFFu, LinkWaitAction::UnknownStatus},
  };
  // Streaming the status names the failing case in the message.
  for (const Case& c : cases) EXPECT_EQ(linkWaitAction(c.status), c.action) << c.status;
}

// Per these cases, only NotFound, Connection and Initialization results on USB or VELNET lead to
// the other of those two transports, and only with fallback on. With fallback off, or for any
// other result or transport, the answer is INVALID.
TEST(LinkFallback, WhenTheOtherTransportIsTried) {
  VelnetConfig on;
  on.fallback = true;
  VelnetConfig off;
  off.fallback = false;
  struct Case {
    aErr result;
    linkType type;
    linkType second;  // with fallback on
  };
  const Case cases[] = {
      {aErrNotFound, USB, VELNET},       {aErrConnection, USB, VELNET},
      {aErrInitialization, USB, VELNET}, {aErrNotFound, VELNET, USB},
      {aErrConnection, VELNET, USB},     {aErrInitialization, VELNET, USB},
      {aErrNone, USB, INVALID},          {aErrNotReady, USB, INVALID},
      {aErrTimeout, VELNET, INVALID},    {aErrConfiguration, VELNET, INVALID},
      {aErrNotFound, TCPIP, INVALID},    {aErrConnection, TCPIP, INVALID},
      {aErrNotFound, SERIAL, INVALID},   {aErrNotFound, INVALID, INVALID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fallbackType(c.result, c.type, on), c.second) << c.result << " " << c.type;
    EXPECT_EQ(fallbackType(c.result, c.type, off), INVALID) << c.result << " " << c.type;
  }
}

// A link made around a device stream, ended with the test.
class WaitOnLink : public ::testing::Test {
 protected:
  // A link number of 0 means the link could not be made. Each test starts from a running link, so
  // statuses reached later come from the test's own steps.
  void SetUp() override {
    number_ = aLink_Create(device_.MakeStream());
    ASSERT_NE(number_, 0u);
    ASSERT_EQ(aLink_GetStatus(number_), aLinkStatusRunning);
  }
  // The guard skips destroying when SetUp failed before a link was made.
  void TearDown() override {
    if (number_ != 0) aLink_Destroy(&number_);
  }
  // Loses framing: a byte where an address is due starts a synchronisation.
  void LoseStep() {
    // The status changes asynchronously after the injected byte, so it is polled rather than read
    // once.
    device_.Inject({0x03});
    ASSERT_TRUE(WaitFor([&] { return aLink_GetStatus(number_) == aLinkStatusSyncing; }));
  }

  enginetest::DeviceStream device_;
  uint32_t number_ = 0;
};

TEST_F(WaitOnLink, RunningLinkIsReadyAtOnce) {
  EXPECT_EQ(waitForLink(number_, true), aErrNone);
  EXPECT_EQ(waitForLink(number_, false), aErrNone);
}

// Both 0 and a number 1000 past the live link name no link, and that fails even when waiting is
// allowed.
TEST_F(WaitOnLink, NumberOfNoLinkFails) {
  EXPECT_EQ(waitForLink(0, true), aErrConnection);
  EXPECT_EQ(waitForLink(number_ + 1000, true), aErrConnection);
}

TEST_F(WaitOnLink, SynchronisationUnderWayIsAwaited) {
  // Muted, the device cannot answer, so the link is still syncing when LoseStep checks it and when
  // the non-waiting call runs.
  device_.SetMuted(true);
  LoseStep();
  // Without waiting, a link out of step is no connection.
  EXPECT_EQ(waitForLink(number_, false), aErrConnection);
  // Unmuting lets the synchronisation finish, which the waiting call then sees as a running link.
  device_.SetMuted(false);
  EXPECT_EQ(waitForLink(number_, true), aErrNone);
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusRunning);
}

TEST_F(WaitOnLink, SynchronisationThatNeverCompletesFails) {
  // Stays muted throughout, so the synchronisation can only end by the engine's bound.
  device_.SetMuted(true);
  LoseStep();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForLink(number_, true), aErrConnection);
  // The engine's bound of about two seconds, not the time-out of any single packet.
  EXPECT_GE(MsSince(start), 1900);
  // Giving up does not stop the link: it is left syncing.
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusSyncing);
}

TEST_F(WaitOnLink, StreamErrorFailsAtOnce) {
  // The read error drives the link into IOError, which maps to Failed, so the wait returns at once
  // instead of waiting on it.
  device_.SetReadError(aErrIO);
  ASSERT_TRUE(WaitFor([&] { return aLink_GetStatus(number_) == aLinkStatusIOError; }));
  EXPECT_EQ(waitForLink(number_, true), aErrConnection);
  // Clears the error so the stream reads normally again before TearDown.
  device_.SetReadError(aErrNone);
}

TEST_F(WaitOnLink, StoppedLinkIsStartedForItsNewUser) {
  // The entry from the lookup is released before any waiting, so the wait does not run while the
  // test still holds it.
  aLinkEntry* entry = sLookupEntryByID(number_);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(aLink_Stop(entry->link), aErrNone);
  sReleaseEntry(&entry);
  ASSERT_EQ(aLink_GetStatus(number_), aLinkStatusStopped);
  // Without permission to wait, a stopped link counts as no connection. With it, the link is
  // started and comes back running.
  EXPECT_EQ(waitForLink(number_, false), aErrConnection);
  EXPECT_EQ(waitForLink(number_, true), aErrNone);
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusRunning);
}

}  // namespace
}  // namespace objecttest
