// The server commands -B, -J and -G and the local listing -L, driven through the real program against
// the reference update server over HTTP on loopback: what each prints, its exit status, what the store
// holds afterwards and exactly which queries reached the server. The server's fault switches stand in
// for a hostile or broken server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/ReferenceServer.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"
#include "tools/birdtool/BirdBuilder.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::ReferenceServer;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::TestRepository;
using testsupport::WriteFile;

namespace {

const std::string kBinary = UPDATER_BIN_DIR "/updater";
const std::string kVersion = "Updater (Version: 2.11.3 " UPDATER_BUILD_DATE ")\n";
const std::string kSerial = "40F5849A";

std::string BirdFromManifest(const std::string& manifest) {
  TempDir dir;
  birdtool::Bytes bytes = birdtool::BuildFile(birdtool::ParseManifest(manifest, dir.path()));
  return std::string(bytes.begin(), bytes.end());
}

// A file of the given build; extra is appended to the firmware image's data words.
std::string Bird(int build, const std::string& version, int fill, const std::string& extra = "") {
  return BirdFromManifest("descriptor build=" + std::to_string(build) + " version=\"" + version +
                          "\" serial=00000000 model=HUB-8\n"
                          "firmware 0x00010000 fill=4096:" +
                          std::to_string(fill) + " " + extra + " flags=2\n");
}

// Neither stream may carry a byte that a terminal acts on.
void ExpectNoControlBytes(const ProcessResult& r) {
  for (const std::string* text : {&r.out, &r.err}) {
    for (char c : *text) {
      const unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) {
        ADD_FAILURE() << "control byte " << static_cast<int>(u) << " in: " << *text;
        return;
      }
    }
  }
}

bool Exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// The attributes file as key -> value.
std::map<std::string, std::string> Attributes(const std::string& path) {
  std::map<std::string, std::string> values;
  std::string text = ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return values;
}

class UpdaterCli : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.Device(kSerial, "current", "1234\nfw-main 2\n");
    repo.Device(kSerial, "builds", "1234;2.11.3\n1300;2.12.0\n900;2.9.10\n");
    repo.Device(kSerial, "1234.bird", bird1234);
    repo.Device(kSerial, "1300.bird", Bird(1300, "2.12.0", 7));
    repo.Device(kSerial, "token", "aa.bb.cc\n");
  }

  std::string Store() const { return home / "updater"; }
  std::string DeviceDir() const { return Store() + "/" + kSerial; }

  ProcessResult Run(const ReferenceServer& server, std::vector<std::string> args, ProcessOptions options = {}) {
    return RunUrl(server.url(), std::move(args), options);
  }
  ProcessResult RunUrl(const std::string& url, std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), {kBinary, "-u", url});
    args.push_back("-i");
    args.push_back(home.path());
    return RunProcess(args, options);
  }

  TestRepository repo;
  TempDir home;
  testsupport::ClosedPort closed;  // nothing listens there
  const std::string bird1234 = Bird(1234, "2.11.3", 3);
};

TEST_F(UpdaterCli, ListBuildsNewestVersionFirst) {
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  ProcessResult r = Run(server, {"-B", "-d", kSerial});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kVersion +
                       "Build List for device [40F5849A]:\n\n"
                       "Build          \tVersion        \n"
                       "1300           \t2.12.0         \n"
                       "1234           \t2.11.3         \n"
                       "900            \t2.9.10         \n");
  EXPECT_EQ(server.Queries(), (std::vector<std::string>{"op=hi&rv=2&", "op=builds&sn=40F5849A&"}));
}

TEST_F(UpdaterCli, ListBuildsCutsLongColumnsAndShowsEmptyLists) {
  repo.Device(kSerial, "builds", "12345678901234567890;1.2.3-with-a-long-tail\n");
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  ProcessResult r = Run(server, {"-B", "-d", kSerial});
  EXPECT_EQ(r.out, kVersion + "Build List for device [40F5849A]:\n\nBuild          \tVersion        \n" +
                       "123456789012345\t1.2.3-with-a-lo\n");

  // A good reply without builds is an empty list, and no failure.
  repo.Device(kSerial, "builds", "");
  r = Run(server, {"-B", "-d", kSerial});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kVersion + "No builds found for device [40F5849A]\n");
}

TEST_F(UpdaterCli, ServerCommandsNeedASerialNumber) {
  const std::string brief = ReadFile(UPDATER_SOURCE_DIR "/tests/cli/data/usage_brief.txt");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-B", "Error must supply a serial number for the List Builds command\n"},
      {"-L", "Error must supply a serial number for the List Local Builds command\n"},
      {"-J", "Error must supply a serial number for the Get JWT command\n"},
  };
  for (const auto& [option, error] : cases) {
    SCOPED_TRACE(option);
    ProcessResult r = RunUrl(closed.url(), {option});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error + brief);
  }
  ProcessResult r = RunUrl(closed.url(), {"-G"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "-G must specify a specific device via -d\n--help for usage information\n");
}

// -B and -J: a server that could not be asked, or whose reply is unusable, fails the command (exit 1,
// nothing on standard output), and the line after the failure says why.
TEST_F(UpdaterCli, ListingCommandsFailWhenTheServerCannotBeAsked) {
  struct Command {
    const char* option;
    const char* op;       // the request behind the listing
    const char* failure;  // the message when that request fails
  };
  const Command commands[] = {
      {"-B", "builds", "Failed to retrieve builds for %s"},
      {"-J", "ent_jwt", "Failed to retrieve jwt for %s"},
  };
  struct Case {
    const char* name;
    bool down;                               // nothing listens at the URL
    std::vector<std::string> serverOptions;  // "OP" stands for --fault-op and the listing's own request
    std::vector<std::string> env;
    std::string serial;
    bool pingFails;
    std::string reason;  // the start of the reason line
  };
  const std::vector<Case> cases = {
      {"server down", true, {}, {}, kSerial, true, "Reason: Failed to connect to 127.0.0.1 port "},
      {"error status on every request", false, {"--fault-status", "500"}, {}, kSerial, true, "Reason: HTTP status 500"},
      {"error status on the listing",
       false,
       {"--fault-status", "503", "OP"},
       {},
       kSerial,
       false,
       "Reason: HTTP status 503"},
      {"reply not ok",
       false,
       {"--fault-first-line", "fail", "OP"},
       {},
       kSerial,
       false,
       "Reason: the server did not answer \"ok\" but \"fail"},
      {"body over the cap",
       false,
       {"--fault-endless", "OP"},
       {"UPDATER_HTTP_MAX_BODY=4096"},
       kSerial,
       false,
       "Reason: Response body larger than 4096 bytes"},
      {"device unknown to the server",
       false,
       {},
       {},
       "12345678",
       false,
       "Reason: the server did not answer \"ok\" but \"error / "},
  };
  for (const Command& command : commands) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command.option) + ": " + c.name);
      std::vector<std::string> options;
      for (const std::string& o : c.serverOptions) {
        if (o == "OP") {
          options.insert(options.end(), {"--fault-op", command.op});
        } else {
          options.push_back(o);
        }
      }
      ProcessOptions env;
      env.env = c.env;
      ProcessResult r;
      std::string url;
      if (c.down) {
        url = closed.url();
        r = RunUrl(url, {command.option, "-d", c.serial}, env);
      } else {
        ReferenceServer server(repo.path(), options);
        ASSERT_TRUE(server.ok());
        url = server.url();
        r = Run(server, {command.option, "-d", c.serial}, env);
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, kVersion);
      char failure[128];
      snprintf(failure, sizeof failure, command.failure, c.serial.c_str());
      const std::string first = c.pingFails ? "Server request failed for " + url : std::string(failure);
      EXPECT_THAT(r.err, StartsWith(first + "\n" + c.reason));
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
  }
  // The reason carries the system's own words for a refused connection.
  ProcessResult r = RunUrl(closed.url(), {"-B", "-d", kSerial});
  EXPECT_THAT(r.err, EndsWith(": Couldn't connect to server (Connection refused)\n"));
}

TEST_F(UpdaterCli, TokenIsPrintedOnlyWhenWellFormed) {
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  ProcessResult r = Run(server, {"-J", "-d", kSerial});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersion + "aa.bb.cc\n");
  EXPECT_EQ(server.Queries().back(), "json=false&op=ent_jwt&sn=40F5849A&");

  repo.Device(kSerial, "token", "aa.bb\n");
  r = Run(server, {"-J", "-d", kSerial});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to retrieve jwt for 40F5849A\nReason: the server's reply is not in the expected form\n");
  EXPECT_EQ(r.out, kVersion);
}

TEST_F(UpdaterCli, DownloadsTheCurrentBuildIntoTheStore) {
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  ProcessResult r = Run(server, {"-G", "-d", kSerial});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kVersion +
                       "Retrieving firmware for device with serial number 40F5849A\n"
                       "No build specified\n"
                       "Using Latest build\n"
                       "Retrieving build 1234\n"
                       "Validating build 1234 with server\n"
                       "Build 1234 is valid\n");
  EXPECT_EQ(ReadFile(DeviceDir() + "/1234.bird"), bird1234);
  auto attributes = Attributes(DeviceDir() + "/.settings");
  EXPECT_EQ(attributes["LATEST_DOWNLOAD"], "1234.bird");
  EXPECT_FALSE(attributes["LAST_DOWNLOAD_DATE"].empty());
  // The identifier goes back percent-encoded; the query's keys in byte order, each ended by "&".
  EXPECT_EQ(server.Queries(), (std::vector<std::string>{
                                  "op=hi&rv=2&",
                                  "op=qu&sn=40F5849A&",
                                  "op=builds&sn=40F5849A&",
                                  "bld=1234&fw=fw-main%202&no_cal=false&op=bird&sn=40F5849A&",
                              }));

  // The local listing now shows the build with the version read from the file.
  r = Run(server, {"-L", "-d", kSerial});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersion +
                       "Build List for device [40F5849A]:\n\n"
                       "Build          \tVersion        \n"
                       "1234           \t2.11.3         \n");
}

TEST_F(UpdaterCli, DownloadingTwiceReplacesTheFileAndTheDate) {
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(Run(server, {"-G", "-d", kSerial, "-b", "1234"}).status, 0);
  std::string firstDate = Attributes(DeviceDir() + "/.settings")["LAST_DOWNLOAD_DATE"];
  // The stamp has a resolution of one second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::string rebuilt = Bird(1234, "2.11.4", 9);
  repo.Device(kSerial, "1234.bird", rebuilt);
  ProcessResult r = Run(server, {"-G", "-d", kSerial, "-b", "1234"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Retrieving firmware build 1234\n"), std::string::npos);
  EXPECT_EQ(ReadFile(DeviceDir() + "/1234.bird"), rebuilt);
  std::string secondDate = Attributes(DeviceDir() + "/.settings")["LAST_DOWNLOAD_DATE"];
  EXPECT_NE(secondDate, firstDate);
  EXPECT_FALSE(secondDate.empty());
}

// -b takes a decimal build number from 0 to 4294967295 and nothing else; anything else fails the
// command line before the server is asked, instead of quietly meaning "the latest".
TEST_F(UpdaterCli, BadBuildNumbersAreRefusedBeforeTheServerIsAsked) {
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  const std::string brief = ReadFile(UPDATER_SOURCE_DIR "/tests/cli/data/usage_brief.txt");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-b", "1234x"}, "1234x"}, {{"-b", "abc"}, "abc"}, {{"-b", "-1"}, "-1"}, {{"-b", "4294967296"}, "4294967296"},
      {{"-b", "1e3"}, "1e3"},     {{"-b", ""}, ""},       {{"-b=12 "}, "12 "},
  };
  for (const char* command : {"-G", "-U"}) {
    for (const auto& [words, shown] : cases) {
      SCOPED_TRACE(std::string(command) + " " + words.back());
      std::vector<std::string> args = {command, "-d", kSerial};
      args.insert(args.end(), words.begin(), words.end());
      ProcessResult r = Run(server, args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Build number '" + shown + "' must be an number\n" + brief);
    }
  }
  // -b as the last word of the command line.
  ProcessResult r = RunProcess({kBinary, "-u", server.url(), "-i", home.path(), "-G", "-d", kSerial, "-b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Build number '' must be an number\n" + brief);
  EXPECT_TRUE(server.Queries().empty());
  EXPECT_FALSE(Exists(DeviceDir()));
}

TEST_F(UpdaterCli, BuildValidation) {
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  ProcessResult r = Run(server, {"-G", "-d", kSerial, "-b", "1300"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Exists(DeviceDir() + "/1300.bird"));

  // A build the server does not list is refused before any download.
  size_t before = server.Queries().size();
  r = Run(server, {"-G", "-d", kSerial, "-b", "99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No valid build 99\n");
  EXPECT_FALSE(Exists(DeviceDir() + "/99.bird"));
  for (size_t i = before; i < server.Queries().size(); ++i) {
    EXPECT_EQ(server.Queries()[i].find("op=bird"), std::string::npos);
  }

  // With -O the download is attempted, the build the server does not list named; the server has no such
  // file, so nothing is stored.
  r = Run(server, {"-G", "-O", "-d", kSerial, "-b", "99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Override specified, skipping validation of build 99\n"), std::string::npos);
  EXPECT_EQ(r.err,
            "Override: the server does not list build 99 for 40F5849A\n"
            "Download failed\n"
            "Reason: the server did not answer \"ok\" but \"error / no such build\"\n"
            "Failed to retrieve a valid BIRD file\n");
  EXPECT_EQ(server.Queries().back(), "bld=99&fw=fw-main%202&no_cal=false&op=bird&sn=40F5849A&");
  EXPECT_FALSE(Exists(DeviceDir() + "/99.bird"));

  // An unlisted build the server has a file for is stored, with the line that names what was let through;
  // a listed one says nothing more than without -O.
  repo.Device(kSerial, "77.bird", Bird(77, "2.7.0", 5));
  struct OverrideCase {
    std::string build, err;
  } overrides[] = {{"77", "Override: the server does not list build 77 for 40F5849A\n"}, {"1234", ""}};
  for (const OverrideCase& c : overrides) {
    SCOPED_TRACE(c.build);
    r = Run(server, {"-G", "-OVERRIDE", "-d", kSerial, "-b", c.build});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(Exists(DeviceDir() + "/" + c.build + ".bird"));
  }
  // The list could not be had: with -O that is named too, and the download goes on.
  ReferenceServer noList(repo.path(), {"--fault-status", "502", "--fault-op", "builds"});
  ASSERT_TRUE(noList.ok());
  r = Run(noList, {"-G", "-O", "-d", kSerial, "-b", "1300"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Override: the server's builds for 40F5849A could not be had (HTTP status 502)\n");

  // The list could not be had: the reason follows.
  ReferenceServer failing(repo.path(), {"--fault-status", "502", "--fault-op", "builds"});
  ASSERT_TRUE(failing.ok());
  r = Run(failing, {"-G", "-d", kSerial, "-b", "1234"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No valid build 1234\nReason: HTTP status 502\n");
}

// The current build the server names must be a build number: nothing else may become build 0 (which
// the list could then "validate") or be cut to its leading digits.
TEST_F(UpdaterCli, CurrentBuildMustBeABuildNumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "abc"}, {"0", "0"}, {"12abc", "12abc"}, {"99999999999", "99999999999"}, {"\x1b[31m1234", "\\x1B[31m1234"},
  };
  for (const auto& [current, shown] : cases) {
    for (bool override : {false, true}) {
      SCOPED_TRACE(shown + (override ? " -O" : ""));
      TestRepository own;
      own.Device(kSerial, "current", current + "\nfw-main 2\n");
      own.Device(kSerial, "builds", current + ";1.0.0\n0;1.0.0\n1234;2.11.3\n");
      own.Device(kSerial, "0.bird", Bird(0, "1.0.0", 1));
      own.Device(kSerial, "1234.bird", bird1234);
      ReferenceServer server(own.path());
      ASSERT_TRUE(server.ok());
      TempDir fresh;
      std::vector<std::string> args = {kBinary, "-u", server.url(), "-G", "-d", kSerial, "-i", fresh.path()};
      if (override) args.push_back("-O");
      ProcessResult r = RunProcess(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "The server named '" + shown + "' as the current build of 40F5849A, which is not a build number\n");
      ExpectNoControlBytes(r);
      for (const std::string& query : server.Queries()) EXPECT_EQ(query.find("op=bird"), std::string::npos);
      std::vector<std::string> stored;
      for (const auto& entry : std::filesystem::directory_iterator(fresh / ("updater/" + kSerial))) {
        stored.push_back(entry.path().filename());
      }
      EXPECT_EQ(stored, std::vector<std::string>{".settings"});
    }
  }
}

// -G keeps only a file that loads whole, holds firmware and is the build asked for; otherwise it fails
// and a file stored earlier under that name stays exactly as it was, attributes included.
TEST_F(UpdaterCli, OnlyTheWholeRequestedBuildIsStored) {
  const std::string big = Bird(1234, "2.11.3", 3, "random=60000:11");
  struct Case {
    const char* name;
    std::vector<std::string> serverOptions;
    std::string served;  // replaces 1234.bird in the repository when not empty
    std::string err;     // the whole of standard error, or its start when it does not end in a newline
  };
  const std::vector<Case> cases = {
      {"truncated file",
       {"--fault-truncate-bird", std::to_string(big.size() / 2), "--fault-op", "bird"},
       "",
       "Failed to retrieve a valid BIRD file\nReason: the file does not load: "},
      {"another build's file",
       {"--fault-bird-build", "1300", "--fault-op", "bird"},
       "",
       "Failed to retrieve a valid BIRD file\nReason: the file is build 1300, not build 1234\n"},
      {"no firmware block",
       {},
       BirdFromManifest("descriptor build=1234 version=2.11.3 serial=0 model=HUB-8\n"),
       "Failed to retrieve a valid BIRD file\nReason: the file holds no firmware block\n"},
      {"not a BIRD file",
       {},
       "this is not firmware",
       "Failed to retrieve a valid BIRD file\nReason: the file has no BIRD header\n"},
      {"corrupt base64",
       {"--fault-corrupt-base64"},
       "",
       "Failed to retrieve a valid BIRD file\nReason: the file is not valid base64 text\n"},
      {"only the ok line",
       {"--fault-keep-lines", "1", "--fault-op", "bird"},
       "",
       "Failed to retrieve a valid BIRD file\nReason: the server's reply holds no file\n"},
      {"empty body",
       {"--fault-keep-lines", "0", "--fault-op", "bird"},
       "",
       "Download failed\nReason: the server did not answer \"ok\" but an empty reply\n"
       "Failed to retrieve a valid BIRD file\n"},
      {"error status",
       {"--fault-status", "503", "--fault-op", "bird"},
       "",
       "Download failed\nReason: HTTP status 503\nFailed to retrieve a valid BIRD file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepository own;
    own.Device(kSerial, "current", "1234\nfw-main 2\n");
    own.Device(kSerial, "builds", "1234;2.11.3\n1300;2.12.0\n");
    own.Device(kSerial, "1234.bird", big);
    own.Device(kSerial, "1300.bird", Bird(1300, "2.12.0", 7));
    TempDir freshHome;
    const std::string device = freshHome / ("updater/" + kSerial);
    {
      ReferenceServer good(own.path());
      ASSERT_TRUE(good.ok());
      ASSERT_EQ(RunProcess({kBinary, "-u", good.url(), "-G", "-d", kSerial, "-i", freshHome.path()}).status, 0);
    }
    const std::string settings = ReadFile(device + "/.settings");
    if (!c.served.empty()) own.Device(kSerial, "1234.bird", c.served);
    ReferenceServer server(own.path(), c.serverOptions);
    ASSERT_TRUE(server.ok());
    ProcessResult r = RunProcess({kBinary, "-u", server.url(), "-G", "-d", kSerial, "-i", freshHome.path()});
    EXPECT_EQ(r.status, 1);
    if (c.err.back() == '\n') {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_THAT(r.err, StartsWith(c.err));
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
    EXPECT_EQ(ReadFile(device + "/1234.bird"), big);
    EXPECT_EQ(ReadFile(device + "/.settings"), settings);
    EXPECT_FALSE(Exists(device + "/1300.bird"));
  }
}

// The default recovery image (DEADDEAD) is a loader run from a recovering chip's RAM: -G keeps it when it holds a
// loader block, firmware or not, and refuses it without one. Every other device's file needs firmware.
TEST_F(UpdaterCli, DefaultRecoveryImageNeedsALoaderBlock) {
  const std::string descriptor = "descriptor build=77 version=1.0.0 serial=DEADDEAD model=LIVE\n";
  const std::string loader = "loader 0x20000000 random=3000:5\nloader-entry 0x20000400\n";
  const std::string firmware = "firmware 0x60000000 random=256:7\n";
  struct Case {
    const char* name;
    std::string serial, manifest;
    std::string err;  // empty: stored
  };
  const std::vector<Case> cases = {
      {"liveloader", "DEADDEAD", descriptor + loader, ""},
      {"liveloader with firmware", "DEADDEAD", descriptor + loader + firmware, ""},
      {"firmware only", "DEADDEAD", descriptor + firmware,
       "Failed to retrieve a valid BIRD file\nReason: the file holds no loader block\n"},
      {"descriptor only", "DEADDEAD", descriptor,
       "Failed to retrieve a valid BIRD file\nReason: the file holds no loader block\n"},
      {"liveloader for a device", "7E570001", descriptor + loader,
       "Failed to retrieve a valid BIRD file\nReason: the file holds no firmware block\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepository own;
    const std::string file = BirdFromManifest(c.manifest);
    own.Device(c.serial, "current", "77\nlive 1\n");
    own.Device(c.serial, "builds", "77;1.0.0\n");
    own.Device(c.serial, "77.bird", file);
    ReferenceServer server(own.path());
    ASSERT_TRUE(server.ok());
    TempDir freshHome;
    ProcessResult r = RunProcess({kBinary, "-u", server.url(), "-G", "-d", c.serial, "-i", freshHome.path()});
    const std::string stored = freshHome / ("updater/" + c.serial + "/77.bird");
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(ReadFile(stored), file);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(Exists(stored));
    }
  }
}

TEST_F(UpdaterCli, StalledOrEndlessServerCannotHangTheTool) {
  ProcessOptions options;
  options.env = {"UPDATER_HTTP_LOW_SPEED_TIME=2", "UPDATER_HTTP_MAX_BODY=1048576"};
  options.timeoutMs = 30000;
  {
    ReferenceServer stalled(repo.path(), {"--fault-stall", "--fault-op", "bird"});
    ASSERT_TRUE(stalled.ok());
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = Run(stalled, {"-G", "-d", kSerial}, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Download failed\nReason: Operation too slow. Less than 1 bytes/sec transferred the last 2 seconds\n"
              "Failed to retrieve a valid BIRD file\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  {
    ReferenceServer endless(repo.path(), {"--fault-endless", "--fault-op", "bird"});
    ASSERT_TRUE(endless.ok());
    ProcessResult r = Run(endless, {"-G", "-d", kSerial}, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Download failed\nReason: Response body larger than 1048576 bytes\n"
              "Failed to retrieve a valid BIRD file\n");
  }
  {
    // A reply that drips in, fast enough never to count as stalled: the total limit ends it.
    ProcessOptions drip = options;
    drip.env.push_back("UPDATER_HTTP_TIMEOUT=2");
    ReferenceServer dripping(repo.path(), {"--fault-drip", "20", "--fault-op", "bird"});
    ASSERT_TRUE(dripping.ok());
    ProcessResult r = Run(dripping, {"-G", "-d", kSerial}, drip);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("Download failed\nReason: Operation timed out after "));
    EXPECT_THAT(r.err, EndsWith(" bytes received\nFailed to retrieve a valid BIRD file\n"));
  }
  EXPECT_FALSE(Exists(DeviceDir() + "/1234.bird"));
}

TEST_F(UpdaterCli, SelfSignedHttpsServerIsRefused) {
  TempDir tls;
  ProcessResult made =
      RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", tls / "key.pem", "-out", tls / "cert.pem", "-days", "2", "-subj",
                  "/CN=update server test", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.status, 0) << made.err;
  ReferenceServer server(repo.path(), {"--cert", tls / "cert.pem", "--key", tls / "key.pem"});
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(server.url().rfind("https://", 0), 0u);
  ProcessResult r = Run(server, {"-G", "-d", kSerial});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Server request failed for " + server.url() + "\nReason: "));
  EXPECT_THAT(r.err, HasSubstr("certificate"));
  EXPECT_FALSE(Exists(DeviceDir() + "/1234.bird"));

  // Trusting that certificate makes the same server usable.
  ProcessOptions trusted;
  trusted.env = {"UPDATER_HTTP_CA_FILE=" + (tls / "cert.pem")};
  r = Run(server, {"-G", "-d", kSerial}, trusted);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(DeviceDir() + "/1234.bird"), bird1234);
}

TEST_F(UpdaterCli, SpinnerTurnsWhileADownloadWaits) {
  ReferenceServer slow(repo.path(), {"--fault-delay-ms", "1000", "--fault-op", "bird"});
  ASSERT_TRUE(slow.ok());
  ProcessOptions options;
  options.stdoutOnPty = true;
  ProcessResult r = Run(slow, {"-G", "-d", kSerial}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  size_t turns = 0;
  for (size_t at = r.out.find("\r (Downloading) "); at != std::string::npos;
       at = r.out.find("\r (Downloading) ", at + 1)) {
    ++turns;
  }
  // One frame at the start and one per 100 ms of waiting.
  EXPECT_GE(turns, 8u);
  EXPECT_LE(turns, 16u);
  EXPECT_TRUE(Exists(DeviceDir() + "/1234.bird"));
}

TEST_F(UpdaterCli, LocalListingOfEveryFile) {
  std::filesystem::create_directories(DeviceDir());
  WriteFile(DeviceDir() + "/1234.bird", bird1234);
  WriteFile(DeviceDir() + "/1300.bird", Bird(1300, "2.12.0", 4));
  WriteFile(DeviceDir() + "/notes.txt", "remember\n");
  WriteFile(DeviceDir() + "/.settings", "LATEST_DOWNLOAD=1234.bird\n");
  ProcessResult r = RunUrl(closed.url(), {"-L", "-d", kSerial});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kVersion +
                       "Build List for device [40F5849A]:\n\n"
                       "Build          \tVersion        \n"
                       "1300           \t2.12.0         \n"
                       "1234           \t2.11.3         \n"
                       "notes.txt      \t               \n");

  r = RunUrl(closed.url(), {"-L", "-d", "12345678"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersion + "No builds found for device [12345678]\n");
}

// -L and -I never open a store entry that is not a regular file: a FIFO would block the read forever.
TEST_F(UpdaterCli, ListingsSkipEntriesThatAreNotRegularFiles) {
  std::filesystem::create_directories(DeviceDir());
  WriteFile(DeviceDir() + "/1234.bird", bird1234);
  ASSERT_EQ(mkfifo((DeviceDir() + "/6666.bird").c_str(), 0644), 0);
  std::filesystem::create_directories(DeviceDir() + "/7777.bird");
  ProcessOptions bounded;
  bounded.timeoutMs = 20000;
  ProcessResult r = RunUrl(closed.url(), {"-L", "-d", kSerial}, bounded);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersion +
                       "Build List for device [40F5849A]:\n\n"
                       "Build          \tVersion        \n"
                       "1234           \t2.11.3         \n");

  r = RunUrl(closed.url(), {"-I", "-d", kSerial}, bounded);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("    6666.bird            (not a regular file, skipped)\n"));
  EXPECT_THAT(r.out, HasSubstr("    1234.bird            build 1234, version [2.11.3]\n"));
  r = RunUrl(closed.url(), {"-I"}, bounded);
  EXPECT_FALSE(r.timedOut);
  EXPECT_THAT(r.out, HasSubstr("40F5849A  1 stored build(s)"));

  // The attributes file itself a FIFO: neither command opens it.
  std::filesystem::remove(DeviceDir() + "/.settings");
  ASSERT_EQ(mkfifo((DeviceDir() + "/.settings").c_str(), 0644), 0);
  for (const char* command : {"-L", "-I"}) {
    SCOPED_TRACE(command);
    r = RunUrl(closed.url(), {command, "-d", kSerial}, bounded);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    r = RunUrl(closed.url(), {command}, bounded);
    EXPECT_FALSE(r.timedOut);
  }
}

// A user name and password in the server URL reach the server, never the screen or the log.
TEST_F(UpdaterCli, CredentialsInTheServerUrlAreNeverShown) {
  std::string down = closed.url();
  down.insert(down.find("://") + 3, "fitter:hunter2@");
  ProcessResult r = RunUrl(down, {"-B", "-d", kSerial, "-X", "0x10021"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Server request failed for http://***@127.0.0.1:"));
  EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos) << r.err;

  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  std::string url = server.url();
  url.insert(url.find("://") + 3, "fitter:hunter2@");
  r = RunUrl(url, {"-G", "-d", kSerial, "-X", "0x21"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("GET(http://***@127.0.0.1:"));
  EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos);
}

// Versions from the server, attributes from the store and texts of BIRD files are shown with their
// control characters escaped; nothing from outside reaches the terminal as a control sequence, the
// debug log included.
TEST_F(UpdaterCli, TextFromOutsideCannotDriveTheTerminal) {
  repo.Device(kSerial, "builds", "1234;2.11\x1b[2J\n1300;\x1b[1mbold\x07\n");
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  ProcessResult r = Run(server, {"-B", "-d", kSerial, "-X", "0x20"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("1234           \t2.11\\x1B[2J    \n"));
  EXPECT_THAT(r.out, HasSubstr("1300           \t\\x1B[1mbold\\x07\n"));
  ExpectNoControlBytes(r);

  // A stored file whose descriptor carries an escape sequence, and attributes that do.
  std::filesystem::create_directories(DeviceDir());
  WriteFile(DeviceDir() + "/1234.bird", Bird(1234, "2.1\x1b[5m", 3));
  WriteFile(DeviceDir() + "/.settings", "NOTE=\x1b[31mred\x9b\n\x1b[2JKEY=value\n");
  r = RunUrl(closed.url(), {"-L", "-d", kSerial});
  EXPECT_THAT(r.out, HasSubstr("1234           \t2.1\\x1B[5m     \n"));
  ExpectNoControlBytes(r);
  r = RunUrl(closed.url(), {"-I", "-d", kSerial, "-X", "0x7"});
  EXPECT_THAT(r.out, HasSubstr("    NOTE=\\x1B[31mred\\x9B\n"));
  EXPECT_THAT(r.out, HasSubstr("    \\x1B[2JKEY=value\n"));
  EXPECT_THAT(r.out, HasSubstr("version [2.1\\x1B[5m]"));
  ExpectNoControlBytes(r);
  r = RunUrl(closed.url(), {"-C", "-f", DeviceDir() + "/1234.bird"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("version [2.1\\x1B[5m]"));
  ExpectNoControlBytes(r);
}

// A write that fails says why, in the system's words; the store keeps what it had.
TEST_F(UpdaterCli, AFullDiskIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system in a mount namespace";
  repo.Device(kSerial, "1234.bird", Bird(1234, "2.11.3", 3, "random=200000:5"));
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  // A 64 KiB file system: room for the store's directories and attributes, not for the file.
  ProcessResult r = RunProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                "mount -t tmpfs -o size=64k tmpfs \"$0\" || exit 99; exec \"$@\"", home.path(), kBinary,
                                "-u", server.url(), "-G", "-d", kSerial, "-i", home.path()});
  if (r.status == 99) GTEST_SKIP() << "no tmpfs in a mount namespace here: " << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to write file with 8\nReason: No space left on device\n");
}

}  // namespace
