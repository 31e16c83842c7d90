// The server commands -B, -J and -G and the local listing -L, driven through the real program against
// the reference update server over HTTP on loopback: what each prints, its exit status, what the store
// holds afterwards and exactly which queries reached the server.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

std::string Bird(const std::string& version, int fill) {
  TempDir dir;
  std::string manifest = "descriptor build=1234 version=\"" + version +
                         "\" serial=00000000 model=HUB-8\n"
                         "firmware 0x00010000 fill=4096:" +
                         std::to_string(fill) + " flags=2\n";
  birdtool::Bytes bytes = birdtool::BuildFile(birdtool::ParseManifest(manifest, dir.path()));
  return std::string(bytes.begin(), bytes.end());
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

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
    repo.Device(kSerial, "1300.bird", Bird("2.12.0", 7));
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
  const std::string bird1234 = Bird("2.11.3", 3);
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

  // A device the repository does not know: the request fails, the empty list is still printed.
  r = Run(server, {"-B", "-d", "12345678"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Failed to retrieve builds for 12345678\n");
  EXPECT_EQ(r.out, kVersion + "No builds found for device [12345678]\n");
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

TEST_F(UpdaterCli, UnreachableOrFailingServerGivesEmptyResults) {
  const std::string down = closed.url();
  ProcessResult r = RunUrl(down, {"-B", "-d", kSerial});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Server request failed for " + down + "\n");
  EXPECT_EQ(r.out, kVersion + "No builds found for device [40F5849A]\n");

  r = RunUrl(down, {"-J", "-d", kSerial});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Server request failed for " + down + "\n");
  EXPECT_EQ(r.out, kVersion + "\n");

  r = RunUrl(down, {"-G", "-d", kSerial});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Server request failed for " + down + "\n");

  // Reachable, but every builds reply is an error status.
  ReferenceServer failing(repo.path(), {"--fault-status", "500", "--fault-op", "builds"});
  ASSERT_TRUE(failing.ok());
  r = Run(failing, {"-B", "-d", kSerial});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Failed to retrieve builds for 40F5849A\n");
  EXPECT_EQ(r.out, kVersion + "No builds found for device [40F5849A]\n");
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
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Failed to retrieve jwt for 40F5849A\n");
  EXPECT_EQ(r.out, kVersion + "\n");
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
  std::string rebuilt = Bird("2.11.4", 9);
  repo.Device(kSerial, "1234.bird", rebuilt);
  ProcessResult r = Run(server, {"-G", "-d", kSerial, "-b", "1234"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Retrieving firmware build 1234\n"), std::string::npos);
  EXPECT_EQ(ReadFile(DeviceDir() + "/1234.bird"), rebuilt);
  std::string secondDate = Attributes(DeviceDir() + "/.settings")["LAST_DOWNLOAD_DATE"];
  EXPECT_NE(secondDate, firstDate);
  EXPECT_FALSE(secondDate.empty());
}

TEST_F(UpdaterCli, BuildTextsAndValidation) {
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  // -b takes whole decimal numbers only: anything else is build "0", which means the current build.
  ProcessResult r = Run(server, {"-G", "-d", kSerial, "-b", "1300abc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Retrieving firmware build 0\nRetrieving build 1234\n"), std::string::npos) << r.out;
  EXPECT_TRUE(Exists(DeviceDir() + "/1234.bird"));
  EXPECT_FALSE(Exists(DeviceDir() + "/1300.bird"));

  r = Run(server, {"-G", "-d", kSerial, "-b", "1300"});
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

  // With -O the download is attempted; the server has no such file, so nothing is stored.
  r = Run(server, {"-G", "-O", "-d", kSerial, "-b", "99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Override specified, skipping validation of build 99\n"), std::string::npos);
  EXPECT_EQ(r.err, "Download failed\nFailed to retrieve a valid BIRD file\n");
  EXPECT_EQ(server.Queries().back(), "bld=99&fw=fw-main%202&no_cal=false&op=bird&sn=40F5849A&");
  EXPECT_FALSE(Exists(DeviceDir() + "/99.bird"));
}

TEST_F(UpdaterCli, BadDownloadsLeaveNoFileAndNoAttribute) {
  struct Case {
    const char* name;
    std::vector<std::string> serverOptions;
    std::string repositoryFile;  // replaces 1234.bird when not empty
    std::string err;
  };
  const std::vector<Case> cases = {
      {"corrupt base64", {"--fault-corrupt-base64"}, "", "Failed to retrieve a valid BIRD file\n"},
      {"not a BIRD file", {}, "this is not firmware", "Failed to retrieve a valid BIRD file\n"},
      // The request succeeds without its data line: an empty text.
      {"only the ok line", {"--fault-keep-lines", "1", "--fault-op", "bird"}, "",
       "Failed to retrieve a valid BIRD file\n"},
      {"empty body", {"--fault-keep-lines", "0", "--fault-op", "bird"}, "",
       "Download failed\nFailed to retrieve a valid BIRD file\n"},
      {"error status", {"--fault-status", "503", "--fault-op", "bird"}, "",
       "Download failed\nFailed to retrieve a valid BIRD file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepository own;
    own.Device(kSerial, "current", "1234\nfw-main 2\n");
    own.Device(kSerial, "builds", "1234;2.11.3\n");
    own.Device(kSerial, "1234.bird", c.repositoryFile.empty() ? bird1234 : c.repositoryFile);
    ReferenceServer server(own.path(), c.serverOptions);
    ASSERT_TRUE(server.ok());
    TempDir freshHome;
    ProcessResult r = RunProcess({kBinary, "-u", server.url(), "-G", "-d", kSerial, "-i", freshHome.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    std::string device = freshHome / ("updater/" + kSerial);
    EXPECT_FALSE(Exists(device + "/1234.bird"));
    auto attributes = Attributes(device + "/.settings");
    EXPECT_EQ(attributes.count("LATEST_DOWNLOAD"), 0u);
    EXPECT_EQ(attributes.count("LAST_DOWNLOAD_DATE"), 0u);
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
    EXPECT_EQ(r.err, "Download failed\nFailed to retrieve a valid BIRD file\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  {
    ReferenceServer endless(repo.path(), {"--fault-endless", "--fault-op", "bird"});
    ASSERT_TRUE(endless.ok());
    ProcessResult r = Run(endless, {"-G", "-d", kSerial}, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Download failed\nFailed to retrieve a valid BIRD file\n");
  }
  EXPECT_FALSE(Exists(DeviceDir() + "/1234.bird"));
}

TEST_F(UpdaterCli, SelfSignedHttpsServerIsRefused) {
  TempDir tls;
  ProcessResult made = RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", tls / "key.pem", "-out",
                                   tls / "cert.pem", "-days", "2", "-subj", "/CN=update server test", "-addext",
                                   "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.status, 0) << made.err;
  ReferenceServer server(repo.path(), {"--cert", tls / "cert.pem", "--key", tls / "key.pem"});
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(server.url().rfind("https://", 0), 0u);
  ProcessResult r = Run(server, {"-G", "-d", kSerial});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Server request failed for " + server.url() + "\n");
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
  WriteFile(DeviceDir() + "/1300.bird", Bird("2.12.0", 4));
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

}  // namespace
