// The background logger: a thread that calls its callback with an open file for as long as the
// logger is enabled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "devlib/common/aLogger.h"
#include "devlib/common/aThread.h"
#include "tests/support/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The callback gets only the file and a 32-bit value, so the tests share their state here.
struct Probe {
  // Counts the callback's calls; WaitForCalls polls it from the test thread.
  std::atomic<int> calls{0};
  // Lets Tick reach the logger that is calling it.
  std::atomic<aLogger*> logger{nullptr};  // for calls from inside the callback
  std::atomic<int> insideResult{-1};      // what that call returned
  std::atomic<bool> callDisableInside{false};
  std::atomic<bool> callDestroyInside{false};
};
// Points at the running test's probe between SetUp and TearDown, since Tick has no other way to
// reach it.
Probe* gProbe = nullptr;

// Writes one line per call, then, if asked, calls Disable or Destroy from inside the callback.
// exchange clears each flag, so only the first call that sees it does this. The 1 ms sleep spaces
// the calls out.
void Tick(aFile* file, uint32_t value) {
  aFile_Printf(file, "tick %u\n", value);
  if (gProbe->callDisableInside.exchange(false)) {
    gProbe->insideResult = aLogger_Disable(gProbe->logger.load());
  }
  if (gProbe->callDestroyInside.exchange(false)) {
    aLogger* handle = gProbe->logger.load();
    gProbe->insideResult = aLogger_Destroy(&handle);
  }
  // The count goes up only after the line is written, so once WaitForCalls sees n, at least n
  // lines were written.
  gProbe->calls.fetch_add(1);
  aTime_MSSleep(1);
}

// Waits until the callback has been called at least n times in all; false after 10 s.
bool WaitForCalls(int n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gProbe->calls.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    aTime_MSSleep(1);
  }
  return true;
}

size_t CountLines(const std::string& text, const std::string& line) {
  size_t count = 0;
  // Matches are counted without overlap, since the search goes on after the end of each match.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
  return count;
}

class Logger : public ::testing::Test {
 protected:
  void SetUp() override { gProbe = &probe_; }
  void TearDown() override { gProbe = nullptr; }

  Probe probe_;
  TempDir dir_;
};

TEST_F(Logger, CallsTheCallbackWhileEnabledAndWritesUnbuffered) {
  const std::string path = dir_ / "log";
  WriteFile(path, "earlier\n");
  aLogger* logger = aLogger_Create(7, Tick, path.c_str());
  ASSERT_NE(logger, nullptr);
  // No call in 20 ms shows that Create does not start the callback.
  aTime_MSSleep(20);
  EXPECT_EQ(probe_.calls.load(), 0) << "created stopped";

  ASSERT_EQ(aLogger_Enable(logger), aErrNone);
  EXPECT_EQ(aLogger_Enable(logger), aErrNone) << "already enabled";
  ASSERT_TRUE(WaitForCalls(3));
  // Unbuffered: the lines are in the file while the logger still runs.
  EXPECT_GE(CountLines(ReadFile(path), "tick 7\n"), 3u);

  EXPECT_EQ(aLogger_Disable(logger), aErrNone);
  // Taken after Disable returned: the count must not change during the next 20 ms.
  int stopped = probe_.calls.load();
  aTime_MSSleep(20);
  EXPECT_EQ(probe_.calls.load(), stopped) << "no call after Disable returned";
  EXPECT_EQ(aLogger_Disable(logger), aErrNone) << "already disabled";

  // Enabled again, it runs again.
  ASSERT_EQ(aLogger_Enable(logger), aErrNone);
  ASSERT_TRUE(WaitForCalls(stopped + 2));
  EXPECT_EQ(aLogger_Destroy(&logger), aErrNone) << "destroy stops a running logger";
  EXPECT_EQ(logger, nullptr);

  const std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u) << "append mode keeps what was there";
  // After Destroy no more calls can come, so the number of lines must equal the final number of
  // calls.
  EXPECT_EQ(CountLines(text, "tick 7\n"), static_cast<size_t>(probe_.calls.load()));
}

TEST_F(Logger, NeverEnabledDisablesAndDestroysQuietly) {
  aLogger* logger = aLogger_Create(1, Tick, (dir_ / "quiet").c_str());
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(aLogger_Disable(logger), aErrNone);
  EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
  EXPECT_EQ(logger, nullptr);
  EXPECT_EQ(probe_.calls.load(), 0);
  EXPECT_EQ(ReadFile(dir_ / "quiet"), "");
}

// Disable from inside the callback returns aErrNone, yet at least five calls in all must still
// arrive.
TEST_F(Logger, DisableFromInsideTheCallbackLeavesItRunning) {
  aLogger* logger = aLogger_Create(2, Tick, (dir_ / "inside").c_str());
  ASSERT_NE(logger, nullptr);
  probe_.logger = logger;
  probe_.callDisableInside = true;
  ASSERT_EQ(aLogger_Enable(logger), aErrNone);
  ASSERT_TRUE(WaitForCalls(5));
  EXPECT_EQ(probe_.insideResult.load(), aErrNone);
  EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
}

// Destroy from inside the callback returns aErrBusy. It got a local copy of the handle, so the
// test's own pointer still works for the Destroy that follows.
TEST_F(Logger, DestroyFromInsideTheCallbackIsRefused) {
  aLogger* logger = aLogger_Create(3, Tick, (dir_ / "inside").c_str());
  ASSERT_NE(logger, nullptr);
  probe_.logger = logger;
  probe_.callDestroyInside = true;
  ASSERT_EQ(aLogger_Enable(logger), aErrNone);
  ASSERT_TRUE(WaitForCalls(5)) << "the logger goes on after the refused destroy";
  EXPECT_EQ(probe_.insideResult.load(), aErrBusy);
  EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
  EXPECT_EQ(logger, nullptr);
}

// Create returns null for a file it cannot open, for a null path and for a null callback.
TEST_F(Logger, CreateFailsWithoutAFileOrCallback) {
  EXPECT_EQ(aLogger_Create(0, Tick, (dir_ / "no/such/dir").c_str()), nullptr);
  EXPECT_EQ(aLogger_Create(0, Tick, nullptr), nullptr);
  EXPECT_EQ(aLogger_Create(0, nullptr, (dir_ / "x").c_str()), nullptr);
}

TEST(LoggerHandles, InvalidHandles) {
  EXPECT_EQ(aLogger_Enable(nullptr), aErrParam);
  EXPECT_EQ(aLogger_Disable(nullptr), aErrParam);
  aLogger* none = nullptr;
  // Unlike aFile_Close, destroying a null handle, or passing a null pointer, gives aErrNone.
  EXPECT_EQ(aLogger_Destroy(&none), aErrNone) << "nothing to destroy";
  EXPECT_EQ(aLogger_Destroy(nullptr), aErrNone);
}

}  // namespace
