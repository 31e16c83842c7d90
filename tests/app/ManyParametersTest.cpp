// -d naming several devices and -P: what the scanner leaves in the parameters record. Every other option keeps
// its rules (ParametersTest).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Parameters.h"
#include "tests/app/ScanLine.h"
#include "tests/support/RecordingDisplay.h"

using testsupport::RecordingDisplay;

namespace {

using apptest::Scan;
using apptest::ScanLine;

TEST(SeveralDevices, DeviceSets) {
  struct Case {
    std::vector<std::string> words;
    int result;
    std::vector<uint32_t> serials;
    bool all;
    std::string model;
    uint32_t single;
  };
  const std::vector<Case> cases = {
      {{"-d", "40F5849A,0x7e570001,40F5849A"}, 0, {0x40F5849A, 0x7E570001}, false, "", 0},  // once each, in order
      {{"-d=40F5849A,1"}, 0, {0x40F5849A, 1}, false, "", 0},
      {{"-d", "40F5849A,"}, 1, {}, false, "", 0},
      {{"-d", ",40F5849A"}, 1, {}, false, "", 0},
      {{"-d", "40F5849A,0"}, 1, {}, false, "", 0},
      {{"-d", "40F5849A,123456789"}, 1, {}, false, "", 0},  // beyond 32 bits
      {{"-d", "all"}, 0, {}, true, "", 0},
      {{"-d", "all:QuadHub"}, 0, {}, true, "QuadHub", 0},
      {{"-d", "all:"}, 1, {}, false, "", 0},
      {{"-d", "All"}, 1, {}, false, "", 0},  // neither a set nor a serial number
      // The last -d counts, a single device or a set.
      {{"-d", "all", "-d", "40F5849A"}, 0, {}, false, "", 0x40F5849A},
      {{"-d", "40F5849A", "-d", "1,2"}, 0, {1, 2}, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(apptest::Joined(c.words));
    const Scan scan = ScanLine(c.words);
    EXPECT_EQ(scan.result, c.result);
    if (c.result != 0) {
      ASSERT_EQ(scan.messages.size(), 1u);
      EXPECT_EQ(scan.messages[0].rfind("E:Invalid serial number obtained from argument [", 0), 0u) << scan.messages[0];
      continue;
    }
    EXPECT_EQ(scan.params.serialNumbers, c.serials);
    EXPECT_EQ(scan.params.allDevices, c.all);
    EXPECT_EQ(scan.params.allModel, c.model);
    EXPECT_EQ(scan.params.serialNumber, c.single);
    EXPECT_EQ(_several_devices(scan.params), c.all || !c.serials.empty());
  }
}

TEST(SeveralDevices, ParallelLimit) {
  struct Case {
    std::vector<std::string> words;
    int result;
    uint32_t limit;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0},           {{"-P", "1"}, 0, 1}, {{"-P", "32"}, 0, 32}, {{"-P=8"}, 0, 8}, {{"-P", "0"}, 1, 0},
      {{"-P", "33"}, 1, 0}, {{"-P", "x"}, 1, 0}, {{"-P"}, 0, 0},  // no argument: skipped, as any option without its
                                                                  // argument
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(apptest::Joined(c.words));
    const Scan scan = ScanLine(c.words);
    EXPECT_EQ(scan.result, c.result);
    EXPECT_EQ(scan.params.parallelLimit, c.limit);
  }
  // No existing option begins with "-P", so no abbreviation changed meaning: "-O" still selects -OVERRIDE.
  EXPECT_TRUE(ScanLine({"-O"}).params.override);
}

}  // namespace
