// The two path joiners: the bounded aDirectory_BuildPath, which puts one separator between two
// components, and the unbounded BuildPath, which always adds one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devlib/common/aDirectory.h"
#include "store/BuildPath.h"

namespace {

// Calls aDirectory_BuildPath with parts as its components (at most 12), null-terminated.
aErr Build(char* buffer, size_t size, const std::vector<const char*>& parts) {
  const char* p[12] = {};
  for (size_t i = 0; i < parts.size() && i < 12; ++i) p[i] = parts[i];
  return aDirectory_BuildPath(buffer, size, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11],
                              nullptr);
}

struct JoinCase {
  const char* name;
  size_t size;
  std::vector<const char*> parts;
  aErr result;
  const char* text;  // buffer afterwards; null: not written at all
};

class Join : public ::testing::TestWithParam<JoinCase> {};

TEST_P(Join, BuildsIntoTheBuffer) {
  const JoinCase& c = GetParam();
  std::vector<char> buffer(c.size + 16, 'X');  // room past the end to see a write beyond size
  EXPECT_EQ(Build(buffer.data(), c.size, c.parts), c.result);
  if (c.text == nullptr) {
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(buffer.size(), 'X'));
    return;
  }
  EXPECT_STREQ(buffer.data(), c.text);
  for (size_t i = c.size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 'X') << "written past size at " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Join,
    ::testing::Values(
        JoinCase{"SlashEnds", 64, {"a/", "b"}, aErrNone, "a/b"},
        JoinCase{"SlashStarts", 64, {"a", "/b"}, aErrNone, "a/b"}, JoinCase{"NoSlash", 64, {"a", "b"}, aErrNone, "a/b"},
        JoinCase{"BothSlashesKept", 64, {"a/", "/b"}, aErrNone, "a//b"},
        JoinCase{"Root", 64, {"/", "b"}, aErrNone, "/b"}, JoinCase{"EmptyFirst", 64, {"", "b"}, aErrNone, "/b"},
        JoinCase{"OneComponent", 64, {"abc"}, aErrNone, "abc"},
        JoinCase{"Ten", 64, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, aErrNone, "0/1/2/3/4/5/6/7/8/9"},
        JoinCase{"Eleven", 64, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, aErrParam, nullptr},
        // The first component must leave two bytes: size - 1 characters already overrun.
        JoinCase{"FirstFillsBuffer", 8, {"abcdefg"}, aErrOverrun, ""},
        JoinCase{"FirstJustFits", 8, {"abcdef"}, aErrNone, "abcdef"},
        JoinCase{"LaterOverruns", 8, {"abc", "defg"}, aErrOverrun, "abc/"},
        JoinCase{"LaterFits", 9, {"abc", "def"}, aErrNone, "abc/def"},
        // With one byte of room no separator is added; only an empty component still fits.
        JoinCase{"NoRoomForSeparator", 4, {"ab", ""}, aErrNone, "ab"},
        JoinCase{"NoRoomAtAll", 4, {"ab", "c"}, aErrOverrun, "ab"},
        JoinCase{"SizeZero", 0, {"a", "b"}, aErrParam, nullptr}, JoinCase{"NoFirst", 8, {}, aErrParam, nullptr}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

TEST(JoinAliasing, BufferSharingMemoryWithAComponentIsRefused) {
  char buffer[64] = "abc";
  EXPECT_EQ(Build(buffer, sizeof buffer, {buffer, "b"}), aErrParam);
  EXPECT_EQ(Build(buffer, sizeof buffer, {"a", buffer}), aErrParam);
  EXPECT_EQ(Build(buffer, sizeof buffer, {"a", "b", buffer + 1}), aErrParam);  // inside the buffer
  EXPECT_STREQ(buffer, "abc") << "a refused join leaves the buffer alone";
  EXPECT_EQ(aDirectory_BuildPath(nullptr, 8, "a", "b", nullptr), aErrParam);
}

TEST(JoinPath, JoinsTwoAndNeverOverruns) {
  char buffer[16];
  aDirectory_JoinPath(buffer, sizeof buffer, "dir", "name");
  EXPECT_STREQ(buffer, "dir/name");
  char small[6] = "XXXXX";
  aDirectory_JoinPath(small, sizeof small, "dir", "name");
  EXPECT_LT(strnlen(small, sizeof small), sizeof small) << "terminated";
}

TEST(BuildPathString, AlwaysAddsOneSeparator) {
  EXPECT_EQ(BuildPath("a/", "b"), "a//b");
  EXPECT_EQ(BuildPath("a", "/b"), "a//b");
  EXPECT_EQ(BuildPath("a", "b", "c"), "a/b/c");
  EXPECT_EQ(BuildPath("a"), "a");
  EXPECT_EQ(BuildPath("", "b"), "/b");
  const std::string longPart(5000, 'p');
  EXPECT_EQ(BuildPath(longPart, std::string("x")), longPart + "/x") << "no length limit";
}

}  // namespace
