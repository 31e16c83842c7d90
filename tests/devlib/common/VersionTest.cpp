// Packed version words in both formats, the library's own version and its feature list.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "devlib/common/aVersion.h"

namespace {

// One version, the word it must pack to, and whether that word is in the legacy format.
struct PackCase {
  uint8_t major, minor, patch;
  uint32_t word;
  bool legacy;
};

class Pack : public ::testing::TestWithParam<PackCase> {};

// Packs the version, compares the exact word and its format flag, then parses each part back.
TEST_P(Pack, PacksInTheRightFormatAndParsesBack) {
  const PackCase& c = GetParam();
  uint32_t word = aVersion_Pack(c.major, c.minor, c.patch);
  EXPECT_EQ(word, c.word) << std::hex << word;
  EXPECT_EQ(aVersion_IsLegacyFormat(word), c.legacy);
  EXPECT_EQ(aVersion_ParseMajor(word), c.major);
  EXPECT_EQ(aVersion_ParseMinor(word), c.minor);
  EXPECT_EQ(aVersion_ParsePatch(word), c.patch);
}

// Legacy words put major and minor in the top byte and the patch below: 2.14.7 gives 0x2E000007.
// Current words start with 0x2F, then one byte each for major, minor and patch: 3.0.1 gives
// 0x2F030001. A legacy 2.15 would also start with 0x2F, and 2.15.0 already packs in the current
// format.
INSTANTIATE_TEST_SUITE_P(Words, Pack,
                         ::testing::Values(
                             // The last legacy version and the first two current ones.
                             PackCase{2, 14, 7, 0x2E000007u, true}, PackCase{2, 15, 0, 0x2F020F00u, false},
                             PackCase{3, 0, 1, 0x2F030001u, false}, PackCase{0, 0, 0, 0u, true},
                             PackCase{1, 10, 255, 0x1A0000FFu, true}, PackCase{2, 11, 3, 0x2B000003u, true},
                             PackCase{255, 255, 255, 0x2FFFFFFFu, false}));

// A legacy patch field is 24 bits wide, so 0x123 parses as 291. ParseString returns the text
// length, 8 for "1.10.291". The largest legacy word gives 0.15.16777215, which is 13 characters.
TEST(Version, LegacyWordsCarryA24BitPatch) {
  const uint32_t word = 0x1A000123u;
  EXPECT_TRUE(aVersion_IsLegacyFormat(word));
  EXPECT_EQ(aVersion_ParseMajor(word), 1u);
  EXPECT_EQ(aVersion_ParseMinor(word), 10u);
  EXPECT_EQ(aVersion_ParsePatch(word), 291u);
  char text[32];
  EXPECT_EQ(aVersion_ParseString(word, text, sizeof text), 8);
  EXPECT_STREQ(text, "1.10.291");

  EXPECT_EQ(aVersion_ParsePatch(0x0FFFFFFFu), 0xFFFFFFu);
  EXPECT_EQ(aVersion_ParseString(0x0FFFFFFFu, text, sizeof text), 13);
  EXPECT_STREQ(text, "0.15.16777215");
}

// Every top byte below 0x2F reads as legacy, and 0x2F and above do not.
TEST(Version, FormatBoundaryIsTheTopByte0x2F) {
  EXPECT_TRUE(aVersion_IsLegacyFormat(0x2EFFFFFFu));
  EXPECT_FALSE(aVersion_IsLegacyFormat(0x2F000000u));
  EXPECT_TRUE(aVersion_IsLegacyFormat(0x1FFFFFFFu));
  EXPECT_FALSE(aVersion_IsLegacyFormat(0x30000000u));
  EXPECT_FALSE(aVersion_IsLegacyFormat(0xFFFFFFFFu));
}

// A six-byte buffer gets the first five characters and a terminator, yet the return value is still
// 8, the length of "2.15.100". A null buffer of size 0 only measures.
TEST(Version, ParseStringReportsTheFullLengthAndStaysInItsBuffer) {
  char text[6] = "XXXXX";
  EXPECT_EQ(aVersion_ParseString(aVersion_Pack(2, 15, 100), text, sizeof text), 8);
  EXPECT_STREQ(text, "2.15.");
  EXPECT_EQ(aVersion_ParseString(aVersion_Pack(2, 15, 100), nullptr, 0), 8);
}

struct CompareCase {
  uint8_t a[3];
  uint8_t b[3];
  bool atLeast;
};

// The first version counts as at least the second when its major is larger, or majors tie and its
// minor is larger, and so on down to the patch. Fully equal versions count as at least.
TEST(Version, ComparesMostSignificantPartFirst) {
  const CompareCase cases[] = {
      {{2, 11, 3}, {2, 11, 3}, true},   {{2, 11, 3}, {2, 12, 0}, false},  {{2, 11, 3}, {2, 11, 4}, false},
      {{2, 11, 3}, {2, 10, 255}, true}, {{3, 0, 0}, {2, 255, 255}, true}, {{1, 255, 255}, {2, 0, 0}, false},
      {{255, 0, 0}, {254, 9, 9}, true}, {{0, 0, 0}, {0, 0, 0}, true},
  };
  for (const CompareCase& c : cases) {
    EXPECT_EQ(aVersion_IsAtLeastCompare(c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]), c.atLeast)
        << +c.a[0] << "." << +c.a[1] << "." << +c.a[2] << " vs " << +c.b[0] << "." << +c.b[1] << "." << +c.b[2];
  }
}

TEST(Version, LibraryVersionIs2_11_3) {
  EXPECT_EQ(aVersion_GetMajor(), 2);
  EXPECT_EQ(aVersion_GetMinor(), 11);
  EXPECT_EQ(aVersion_GetPatch(), 3);
  const char* first = aVersion_GetString();
  EXPECT_STREQ(first, "2.11.3");
  EXPECT_EQ(aVersion_GetString(), first);  // built once, the same buffer afterwards
  EXPECT_TRUE(aVersion_IsAtLeast(2, 11, 3));
  EXPECT_TRUE(aVersion_IsAtLeast(2, 10, 200));
  EXPECT_FALSE(aVersion_IsAtLeast(2, 11, 4));
  EXPECT_FALSE(aVersion_IsAtLeast(3, 0, 0));
}

// Only the exact name "VERSION" matches: other case, extra or missing letters, empty and null all
// fail. The list is freed through the pointer's address, which is set to null, so a second destroy
// and a null address are both accepted.
TEST(Version, FeatureTableHasOnlyVersion) {
  EXPECT_TRUE(aVersion_HasFeature("VERSION"));
  for (const char* name : {"version", "VERSIONS", "VERS", "", static_cast<const char*>(nullptr)}) {
    EXPECT_FALSE(aVersion_HasFeature(name)) << (name ? name : "(null)");
  }
  char* list = aVersion_GetFeatureList();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list, "VERSION - Version Query API");
  aVersion_DestroyFeatureList(&list);
  EXPECT_EQ(list, nullptr);
  aVersion_DestroyFeatureList(&list);  // a second destroy finds nothing to free
  aVersion_DestroyFeatureList(nullptr);
}

}  // namespace
