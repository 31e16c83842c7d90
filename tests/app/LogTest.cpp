// The package-masked debug log.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/Log.h"

namespace {

// Each test logs into a temporary file with every package off at the start and end, so no mask
// carries over to another test. The output is detached before the file is closed.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = tmpfile();
    ASSERT_NE(out, nullptr);
    Log::SetOutput(out);
    Log::DeactivatePackage(~0u);
  }
  void TearDown() override {
    Log::SetOutput(nullptr);
    Log::DeactivatePackage(~0u);
    fclose(out);
  }
  // Flushes, rewinds and reads the whole file, so it returns everything logged so far.
  std::string Written() {
    fflush(out);
    std::string text;
    rewind(out);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
    return text;
  }
  FILE* out = nullptr;
};

// A line is written when its package shares any bit with the active mask, and package 0 is always
// written.
TEST_F(LogTest, WritesOnlyActivePackagesAndPackageZero) {
  Log::ActivatePackage(DEBUG_Updater);
  Log::log(DEBUG_ServerComm, "dropped\n");
  Log::log(DEBUG_Updater, "kept %d\n", 1);
  Log::log(0, "always ");
  Log::log(DEBUG_Updater | DEBUG_ServerComm, "any shared bit\n");
  EXPECT_EQ(Written(), "kept 1\nalways any shared bit\n");  // no newline is added
}

// 0x11 together with DEBUG_APP gives 0x10011; deactivating DEBUG_Network then leaves 0x10001, so
// only bit 0x10 is cleared.
TEST_F(LogTest, ActivateOrsAndDeactivateClears) {
  Log::ActivatePackage(0x11);
  Log::ActivatePackage(DEBUG_APP);
  EXPECT_EQ(Log::package_bitmask, 0x10011u);
  Log::DeactivatePackage(DEBUG_Network);
  EXPECT_EQ(Log::package_bitmask, 0x10001u);
  Log::log(DEBUG_Network, "dropped");
  Log::log(DEBUG_Network_0x100, "dropped");
  EXPECT_EQ(Written(), "");
}

TEST_F(LogTest, LongLinesAreCutTo2047Characters) {
  std::string longText(5000, 'y');
  Log::log(0, "%s", longText.c_str());
  EXPECT_EQ(Written(), std::string(2047, 'y'));
}

// Control bytes, the carriage return included, come out as uppercase \xHH text, while newline and
// tab pass through unchanged.
TEST_F(LogTest, LoggedBytesCannotDriveTheTerminal) {
  // Lines carry server replies and file contents: escapes are shown, line breaks and tabs kept.
  Log::log(0, "rcv_data [%s]\n\t%s\n", "ok\x1b[2J\r", "\x9b");
  EXPECT_EQ(Written(), "rcv_data [ok\\x1B[2J\\x0D]\n\t\\x9B\n");
}

// Lines logged with no output are discarded, not held back for the next output.
TEST_F(LogTest, NothingWithoutOutput) {
  Log::SetOutput(nullptr);
  Log::log(0, "lost\n");
  Log::SetOutput(out);
  EXPECT_EQ(Written(), "");
}

}  // namespace
