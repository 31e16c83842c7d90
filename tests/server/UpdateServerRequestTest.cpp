/*
 * Checks the UpdateServerRequest client against the reference server run as a child process. The
 * fixture fills a repository with one device and one recovery entry: a current build with an
 * awkward firmware identifier, a build list, two random BIRD payloads, a token, and a chip
 * fingerprint mapped to the device. Each test starts a ReferenceServer, often with fault switches,
 * calls client operations with its URL, and checks the return values, the output parameters and,
 * in one test, the server's query log. The fixture saves the process-wide HTTP settings when it is
 * built and restores them in TearDown, so tests that tighten timeouts or body limits do not affect
 * later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>

#include "server/HTTPRequest.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "tests/server/ReferenceServer.h"
#include "tests/support/ClosedPort.h"

namespace {

using testsupport::ReferenceServer;
using testsupport::TestRepository;
using Builds = std::map<std::string, std::string>;

// The same serial as a number and as the eight uppercase hex digits that name the device's
// repository folder.
constexpr uint32_t kSerial = 0x40F5849A;
const char* const kDevice = "40F5849A";
// A firmware identifier that breaks a query unless it is encoded.
const char* const kFirmware = "fw one/a&b=c+d%";
// The client sends these four words as the fp parameter, separated by encoded spaces.
const uint32_t kFingerprint[4] = {0x0000ABCD, 0x12345678, 0x9ABCDEF0, 0x00000001};
// The recovery file is named by the same four words in eight-digit hex, joined by '-'.
const char* const kChip = "0000ABCD-12345678-9ABCDEF0-00000001";

// The output depends only on n and seed, so each run writes the same files. Each char keeps the
// low byte of one generator output.
std::string RandomBytes(size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// base64_decode returns a malloc'd buffer, or null on failure, and free releases it. A null result
// counts as a mismatch.
bool DecodesTo(const std::string& text, const std::string& bytes) {
  size_t n = 0;
  std::unique_ptr<unsigned char, decltype(&free)> out(base64_decode(text.data(), text.size(), &n), &free);
  return out && std::string(reinterpret_cast<char*>(out.get()), n) == bytes;
}

// A repository with one fully described device and one recovering chip.
class UpdateServerRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // First line is the build, second the firmware identifier. QueryBuild returns these two lines.
    repo_.Device(kDevice, "current", std::string("1234\n") + kFirmware + "\n");
    // One "build;version" entry per line.
    repo_.Device(kDevice, "builds", "1234;2.11.3\n1200;2.10.0\n");
    // The file named <build>.bird is served for no_cal=false, and <build>-nocal.bird for
    // no_cal=true.
    repo_.Device(kDevice, "1234.bird", bird_);
    repo_.Device(kDevice, "1234-nocal.bird", noCalBird_);
    repo_.Device(kDevice, "token", "aa.bb.cc\n");
    // First line is the device serial in hex, second the recovery build.
    repo_.Recovery(kChip, "40F5849A\n1234\n");
  }
  void TearDown() override { HTTPRequest::SetSettings(saved_); }

  // Initialised when the fixture is constructed, before any test body can change the settings.
  HTTPSettings saved_ = HTTPRequest::GetSettings();
  TestRepository repo_;
  // Different seeds and sizes, so a reply carrying the wrong file cannot decode to the expected
  // bytes.
  const std::string bird_ = RandomBytes(5000, 1);
  const std::string noCalBird_ = RandomBytes(4001, 2);
};

// Each call's return value is ignored. Only the query the server logs matters here, including for
// calls that fail, such as the unknown device 0xABC.
TEST_F(UpdateServerRequestTest, EveryOperationSendsItsExactQuery) {
  ReferenceServer server(repo_.path());
  ASSERT_TRUE(server.ok());
  const std::string url = server.url();
  const char* u = url.c_str();
  std::string s1, s2;
  Builds builds;
  uint32_t serial = 0, build = 0;
  // The expected strings show the exact wire form. Parameters appear in key order, each followed
  // by '&'. Serials are zero-padded to eight uppercase hex digits, so 0xABC becomes 00000ABC.
  // Every reserved character of the firmware identifier is percent-encoded.
  const std::pair<std::function<bool()>, std::string> cases[] = {
      {[&] { return UpdateServerRequest::ping(u); }, "op=hi&rv=2&"},
      {[&] { return UpdateServerRequest::QueryBuild(kSerial, s1, s2, u); }, "op=qu&sn=40F5849A&"},
      {[&] { return UpdateServerRequest::GetBuild(kSerial, kFirmware, "1234", s1, u, false); },
       "bld=1234&fw=fw%20one%2Fa%26b%3Dc%2Bd%25&no_cal=false&op=bird&sn=40F5849A&"},
      {[&] { return UpdateServerRequest::GetBuild(kSerial, kFirmware, "1234", s1, u, true); },
       "bld=1234&fw=fw%20one%2Fa%26b%3Dc%2Bd%25&no_cal=true&op=bird&sn=40F5849A&"},
      {[&] { return UpdateServerRequest::GetBuildList(0xABC, builds, u); }, "op=builds&sn=00000ABC&"},
      {[&] { return UpdateServerRequest::GetRecoveryInfo(kFingerprint, serial, build, u); },
       "brief=true&fp=0000ABCD%2012345678%209ABCDEF0%2000000001&op=fix&"},
      {[&] { return UpdateServerRequest::GetDeviceJWT(kSerial, s1, u); }, "json=false&op=ent_jwt&sn=40F5849A&"},
  };
  std::vector<std::string> expected;
  for (const auto& [call, query] : cases) {
    call();
    expected.push_back(query);
  }
  // One logged query per call, in call order. A missing or extra request shows up as a length
  // difference.
  EXPECT_EQ(server.Queries(), expected);
}

TEST_F(UpdateServerRequestTest, ParsesEveryOperationsReply) {
  ReferenceServer server(repo_.path());
  ASSERT_TRUE(server.ok());
  const std::string url = server.url();
  const char* u = url.c_str();

  EXPECT_TRUE(UpdateServerRequest::ping(u));

  std::string build, firmware;
  // The firmware identifier from the reply is used below, so the test also checks that a decoded
  // identifier survives the round trip.
  ASSERT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, firmware, u));
  EXPECT_EQ(build, "1234");
  EXPECT_EQ(firmware, kFirmware);

  // The identifier goes back encoded and the server finds it equal: the matching file comes back.
  std::string text = "stale";
  // text starts as "stale" so the comparison shows it was replaced and not appended to.
  ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, firmware.c_str(), build.c_str(), text, u, false));
  EXPECT_TRUE(DecodesTo(text, bird_));
  ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, firmware.c_str(), build.c_str(), text, u, true));
  EXPECT_TRUE(DecodesTo(text, noCalBird_));
  // Another identifier, or a build the server lacks: refused, and the text is left empty.
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "fw one", "1234", text, u, false));
  EXPECT_EQ(text, "");
  // Build 99 has no .bird file in the repository.
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, kFirmware, "99", text, u, false));

  // The stale entry must disappear, because a successful call replaces the map instead of merging
  // into it.
  Builds builds = {{"stale", "0.0.0"}};
  ASSERT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, u));
  // Builds is a std::map, so entries compare in key order whatever order the file lists them in.
  EXPECT_EQ(builds, (Builds{{"1200", "2.10.0"}, {"1234", "2.11.3"}}));
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(0x1, builds, u)) << "unknown device";
  // A failed call leaves the map empty, not holding the previous result.
  EXPECT_TRUE(builds.empty());

  uint32_t serial = 0, recoveryBuild = 0;
  ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, serial, recoveryBuild, u));
  EXPECT_EQ(serial, kSerial);
  EXPECT_EQ(recoveryBuild, 1234u);
  const uint32_t unknownChip[4] = {1, 2, 3, 4};
  // No recovery file is named by this fingerprint, so the call fails.
  EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(unknownChip, serial, recoveryBuild, u));

  std::string token;
  ASSERT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, token, u));
  // The trailing newline of the token file is not part of the token.
  EXPECT_EQ(token, "aa.bb.cc");
}

// Each case rewrites the builds file and then starts its own server, so the reply reflects the
// file just written.
TEST_F(UpdateServerRequestTest, BuildListEntries) {
  const std::pair<std::string, Builds> cases[] = {
      // The first occurrence of a build wins.
      {"100;2.0.1\n200;2.1.0\n100;9.9.9\n", {{"100", "2.0.1"}, {"200", "2.1.0"}}},
      // Lines under 3 characters are skipped; a missing version is empty; later fields are ignored.
      {"xy\n300\n400;1.0.0;extra\n", {{"300", ""}, {"400", "1.0.0"}}},
      {"", {}},
  };
  for (const auto& [lines, expected] : cases) {
    repo_.Device(kDevice, "builds", lines);
    ReferenceServer server(repo_.path());
    ASSERT_TRUE(server.ok());
    Builds builds;
    // The call succeeds even when the file is empty, and then the map is empty.
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, server.url().c_str()));
    EXPECT_EQ(builds, expected) << lines;
  }
}

// The cases show the rules. The serial line is read as hex in either case, and the build line
// follows its own prefix: a leading 0 means octal and 0x means hex. Each line counts up to its
// first non-digit, and a value too large for 32 bits gives 0. For example, "010" gives build 8.
TEST_F(UpdateServerRequestTest, RecoveryLinesParseAsNumbers) {
  struct Case {
    const char* serialLine;
    const char* buildLine;
    uint32_t serial;
    uint32_t build;
  };
  const Case cases[] = {
      {"40f5849a", "010", 0x40F5849A, 8},  // octal build
      {"0x1F", "0x1F", 0x1F, 0x1F},         // hexadecimal, with its prefix
      {"12zz", "42abc", 0x12, 42},          // leading digits count
      {"zz", "abc", 0, 0},                  // no digits
      {"1FFFFFFFF", "99999999999999999999999", 0, 0},  // too large: not a number
  };
  for (const Case& c : cases) {
    repo_.Recovery(kChip, std::string(c.serialLine) + "\n" + c.buildLine + "\n");
    ReferenceServer server(repo_.path());
    ASSERT_TRUE(server.ok());
    // Both outputs start at 7, so a case expecting 0 shows the value was written and not left
    // alone. Every case still reports success.
    uint32_t serial = 7, build = 7;
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, serial, build, server.url().c_str()));
    EXPECT_EQ(serial, c.serial) << c.serialLine;
    EXPECT_EQ(build, c.build) << c.buildLine;
  }
}

// A token is taken when it has at least three dot-separated parts of two or more characters each.
// A fourth part is allowed, but a short or empty part, or fewer than three parts, is refused.
TEST_F(UpdateServerRequestTest, TokenNeedsThreePartsOfTwoCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"aa.bb.cc", "aa.bb.cc"},   {"aa.bb.cc.dd", "aa.bb.cc.dd"}, {"aa.bb.c", nullptr}, {"a.bb.cc", nullptr},
      {"aa.b.cc", nullptr},      {"aa.bb", nullptr},             {"aabbcc", nullptr},  {"ab", nullptr},
      {"aa..cc", nullptr},
  };
  for (const auto& [line, token] : cases) {
    repo_.Device(kDevice, "token", std::string(line) + "\n");
    ReferenceServer server(repo_.path());
    ASSERT_TRUE(server.ok());
    std::string got = "before";
    EXPECT_EQ(UpdateServerRequest::GetDeviceJWT(kSerial, got, server.url().c_str()), token != nullptr) << line;
    // A refused token leaves the output at "before".
    EXPECT_EQ(got, token != nullptr ? token : "before") << line;
  }
}

// --fault-first-line replaces the status line of each reply. The cases show the check is a
// case-sensitive "ok" prefix at the very start, so "okay" passes while "OK" and " ok" fail.
TEST_F(UpdateServerRequestTest, FirstLineMustBeginWithOk) {
  const std::pair<const char*, bool> cases[] = {
      {"okay", true}, {"ok", true}, {"OK", false}, {"o", false}, {"fail", false}, {" ok", false},
  };
  for (const auto& [line, ok] : cases) {
    ReferenceServer server(repo_.path(), {"--fault-first-line", line});
    ASSERT_TRUE(server.ok());
    std::string build, firmware;
    EXPECT_EQ(UpdateServerRequest::ping(server.url().c_str()), ok) << line;
    EXPECT_EQ(UpdateServerRequest::QueryBuild(kSerial, build, firmware, server.url().c_str()), ok) << line;
  }
}

TEST_F(UpdateServerRequestTest, ErrorStatusFailsEveryOperation) {
  // Every reply carries HTTP status 503, whatever its body.
  ReferenceServer server(repo_.path(), {"--fault-status", "503"});
  ASSERT_TRUE(server.ok());
  const std::string url = server.url();
  const char* u = url.c_str();
  // The outputs that are checked start from sentinel values, to show a failed call does not touch
  // them. s2 goes through both QueryBuild and GetDeviceJWT.
  std::string s1 = "keep", s2 = "keep";
  Builds builds;
  uint32_t serial = 7, build = 7;
  EXPECT_FALSE(UpdateServerRequest::ping(u));
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(kSerial, s1, s2, u));
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, kFirmware, "1234", s1, u, false));
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(kSerial, builds, u));
  EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, serial, build, u));
  EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kSerial, s2, u));
  EXPECT_EQ(s2, "keep");
  EXPECT_EQ(serial, 7u);
  EXPECT_EQ(build, 7u);
}

TEST_F(UpdateServerRequestTest, MissingDataLines) {
  {
    // Nothing but "ok": success, with the outputs untouched (or empty for the BIRD text).
    ReferenceServer server(repo_.path(), {"--fault-keep-lines", "1"});
    ASSERT_TRUE(server.ok());
    const std::string url = server.url();
    const char* u = url.c_str();
    std::string build = "b", firmware = "f", text = "t", token = "j";
    Builds builds;
    uint32_t serial = 7, recoveryBuild = 7;
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, firmware, u));
    EXPECT_EQ(build, "b");
    EXPECT_EQ(firmware, "f");
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, kFirmware, "1234", text, u, false));
    // Unlike the other outputs, the BIRD text is cleared even when no data line arrives.
    EXPECT_EQ(text, "");
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, u));
    EXPECT_TRUE(builds.empty());
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, serial, recoveryBuild, u));
    EXPECT_EQ(serial, 7u);
    EXPECT_EQ(recoveryBuild, 7u);
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kSerial, token, u)) << "a token reply needs its token";
  }
  {
    // Line 3 missing: only line 2 is taken.
    ReferenceServer server(repo_.path(), {"--fault-keep-lines", "2"});
    ASSERT_TRUE(server.ok());
    std::string build = "b", firmware = "f";
    uint32_t serial = 7, recoveryBuild = 7;
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, firmware, server.url().c_str()));
    EXPECT_EQ(build, "1234");
    EXPECT_EQ(firmware, "f");
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, serial, recoveryBuild, server.url().c_str()));
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(recoveryBuild, 7u);
  }
  {
    // An empty body has no "ok" line at all.
    ReferenceServer server(repo_.path(), {"--fault-keep-lines", "0"});
    ASSERT_TRUE(server.ok());
    std::string build, firmware;
    EXPECT_FALSE(UpdateServerRequest::ping(server.url().c_str()));
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(kSerial, build, firmware, server.url().c_str()));
  }
}

TEST_F(UpdateServerRequestTest, CarriageReturnsBeforeNewlines) {
  // --fault-crlf ends each reply line with "\r\n" instead of "\n".
  ReferenceServer server(repo_.path(), {"--fault-crlf"});
  ASSERT_TRUE(server.ok());
  const std::string url = server.url();
  const char* u = url.c_str();
  std::string build, firmware, text, token;
  Builds builds;
  uint32_t serial = 0, recoveryBuild = 0;
  ASSERT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, firmware, u));
  EXPECT_EQ(firmware, kFirmware) << "the identifier is cut at the carriage return";
  EXPECT_EQ(build, "1234\r") << "the build line keeps it";
  // The build list, the recovery numbers and the token all come out the same as without carriage
  // returns.
  ASSERT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, u));
  EXPECT_EQ(builds, (Builds{{"1200", "2.10.0"}, {"1234", "2.11.3"}}));
  ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, serial, recoveryBuild, u));
  EXPECT_EQ(serial, kSerial);
  // The number is still read as 1234, because reading stops at the first non-digit.
  EXPECT_EQ(recoveryBuild, 1234u);
  ASSERT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, token, u));
  EXPECT_EQ(token, "aa.bb.cc");
  // The base64 line keeps its "\r", which no longer decodes.
  ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, kFirmware, "1234", text, u, false));
  // GetBuild itself still succeeds. Only decoding the text shows the damage.
  ASSERT_EQ(text.back(), '\r');
  size_t n = 0;
  EXPECT_EQ(base64_decode(text.data(), text.size(), &n), nullptr);
}

TEST_F(UpdateServerRequestTest, CorruptBase64IsAcceptedByTheRequestButNotDecoded) {
  // --fault-corrupt-base64 damages the base64 text while keeping the reply well formed.
  ReferenceServer server(repo_.path(), {"--fault-corrupt-base64"});
  ASSERT_TRUE(server.ok());
  std::string text;
  ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, kFirmware, "1234", text, server.url().c_str(), false));
  EXPECT_FALSE(text.empty());
  size_t n = 0;
  EXPECT_EQ(base64_decode(text.data(), text.size(), &n), nullptr);
}

TEST_F(UpdateServerRequestTest, FaultsCanBeLimitedToOneOperation) {
  // The download fails while the questions before it are answered: what a client sees from a server that
  // "answers the query but not the download".
  ReferenceServer server(repo_.path(), {"--fault-status", "500", "--fault-op", "bird"});
  ASSERT_TRUE(server.ok());
  const std::string url = server.url();
  std::string build, firmware, text;
  EXPECT_TRUE(UpdateServerRequest::ping(url.c_str()));
  EXPECT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, firmware, url.c_str()));
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, firmware.c_str(), build.c_str(), text, url.c_str(), false));
  // The download's text output is empty after the refused call.
  EXPECT_EQ(text, "");
}

TEST_F(UpdateServerRequestTest, StalledAndEndlessDownloadsFail) {
  // The changes are made to a copy of the saved settings. TearDown puts the saved settings back.
  HTTPSettings s = saved_;
  // A two-second low-speed limit makes the stalled download fail quickly. The 256 KiB body limit
  // ends the endless one.
  s.lowSpeedTimeSec = 2;
  s.maxBodyBytes = 256 * 1024;
  HTTPRequest::SetSettings(s);
  for (const char* fault : {"--fault-stall", "--fault-endless"}) {
    // Each fault applies only to op=bird, so ping still succeeds on the same server.
    ReferenceServer server(repo_.path(), {fault, "--fault-op", "bird"});
    ASSERT_TRUE(server.ok());
    std::string text = "stale";
    EXPECT_TRUE(UpdateServerRequest::ping(server.url().c_str())) << fault;
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, kFirmware, "1234", text, server.url().c_str(), false))
        << fault;
    // text started as "stale", and each failed download must leave it empty.
    EXPECT_EQ(text, "") << fault;
  }
}

TEST_F(UpdateServerRequestTest, UnreachableServerFails) {
  // Nothing listens behind this URL.
  testsupport::ClosedPort closed;
  // ClosedPort supplies a URL at which nothing accepts connections.
  ASSERT_TRUE(closed.ok());
  std::string url = closed.url();
  std::string build, firmware;
  EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(kSerial, build, firmware, url.c_str()));
}

}  // namespace
