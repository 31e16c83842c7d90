/*
 * Checks the helpers of UpdateServerRequest that need no server: splitting a version into three
 * parts, ordering builds newest first, percent-encoding query values, and splitting a reply into
 * lines. Each test feeds tables of input text and compares the results exactly.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/UpdateServerRequest.h"

namespace {

using Strings = std::vector<std::string>;

// Exactly three dot-separated parts are required, and any other count gives an empty result. The
// parts themselves are not checked, so "a.b.c" splits and ".." gives three empty parts.
TEST(SplitCorvantisVersion, ThreePartsOrNothing) {
  const std::pair<std::string, Strings> cases[] = {
      {"2.7.1", {"2", "7", "1"}}, {"2.7", {}},       {"2.7.1.4", {}},  {"", {}},
      {"..", {"", "", ""}},       {"a.b.c", {"a", "b", "c"}}, {"2.7.", {"2", "7", ""}},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(UpdateServerRequest::SplitCorvantisVersion(text), parts) << text;
}

// Versions in the order SortBuildsByVersion gives them.
Strings SortedVersions(const std::map<std::string, std::string>& builds) {
  Strings versions;
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) versions.push_back(version);
  return versions;
}

// Parts compare as numbers, not text, so 2.10.0 comes before 2.9.10.
TEST(SortBuildsByVersion, NewestFirst) {
  const std::pair<std::map<std::string, std::string>, Strings> cases[] = {
      {{{"1", "2.9.5"}, {"2", "2.10.0"}, {"3", "2.9.10"}}, {"2.10.0", "2.9.10", "2.9.5"}},
      // Parts compare modulo 256: 2.256.0 is 2.0.0.
      {{{"1", "2.256.0"}, {"2", "2.1.0"}, {"3", "1.255.255"}}, {"2.1.0", "2.256.0", "1.255.255"}},
      // Only the leading digits of a part count.
      {{{"1", "1.0.1-rc"}, {"2", "1.0.2"}}, {"1.0.2", "1.0.1-rc"}},
      {{}, {}},
  };
  // An empty map gives an empty result.
  for (const auto& [builds, expected] : cases) EXPECT_EQ(SortedVersions(builds), expected);
}

// Valid versions come first, highest first. The two 1.2.3 entries keep key order, with 14 before
// 16. The invalid ones follow in key order. Those are: two parts, empty, a part with no leading
// digit, a part too large, a negative part, and four parts.
TEST(SortBuildsByVersion, InvalidVersionsGoLastInBuildOrder) {
  // Every kind of invalid text mixed with valid ones: the result is fully determined (invalid entries and
  // equal versions keep the map's build order) and nothing throws.
  const std::map<std::string, std::string> builds = {
      {"10", "2.7"},       {"11", "3.0.0"},   {"12", ""},        {"13", "x.1.2"}, {"14", "1.2.3"},
      {"15", "99999999999999999999.0.0"},   {"16", "1.2.3"},   {"17", "-1.0.0"},  {"18", "3.0.0.1"},
      {"19", "2.0.0"},
  };
  std::vector<std::pair<std::string, std::string>> expected = {
      {"11", "3.0.0"}, {"19", "2.0.0"}, {"14", "1.2.3"}, {"16", "1.2.3"},
      {"10", "2.7"},   {"12", ""},      {"13", "x.1.2"}, {"15", "99999999999999999999.0.0"},
      {"17", "-1.0.0"}, {"18", "3.0.0.1"},
  };
  EXPECT_EQ(UpdateServerRequest::SortBuildsByVersion(builds), expected);
}

// Letters, digits and "-._~" pass through unchanged. Every other byte becomes %XX in uppercase
// hex, so each byte of a multi-byte UTF-8 character is encoded separately.
TEST(PercentEncode, KeepsUnreservedEncodesTheRest) {
  EXPECT_EQ(UpdateServerRequest::PercentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(UpdateServerRequest::PercentEncode("a b&c=d/e+f%\n\xC3\xA9"), "a%20b%26c%3Dd%2Fe%2Bf%25%0A%C3%A9");
  EXPECT_EQ(UpdateServerRequest::PercentEncode(""), "");
}

// Empty lines disappear, and a final line without a newline is kept. A "\r" stays at the end of
// its line, which the CRLF tests rely on.
TEST(SplitLines, DropsEmptyLinesKeepsCarriageReturns) {
  EXPECT_EQ(UpdateServerRequest::SplitLines("ok\n\n\nA\r\nB"), (Strings{"ok", "A\r", "B"}));
  EXPECT_EQ(UpdateServerRequest::SplitLines(""), Strings{});
  EXPECT_EQ(UpdateServerRequest::SplitLines("\n\n"), Strings{});
}

}  // namespace
