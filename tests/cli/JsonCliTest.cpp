// --json through the real binary: one document on standard output, valid against its schema, for -L,
// -I, -C and -B (reference update server), empty results included; and nothing on standard output when
// the run fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/CliRun.h"
#include "tests/server/ReferenceServer.h"
#include "tests/support/JsonSchema.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"
#include "tools/birdtool/BirdBuilder.h"

using testsupport::ProcessResult;
using testsupport::ReferenceServer;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::TestRepository;
using testsupport::WriteFile;

namespace {

using clitest::BirdBytes;
using clitest::kVersion;
using clitest::RunUpdater;

// The builder manifest behind every stored or checked file here; its descriptor's build 1234 and
// version 2.11.3 and model HUB-8 are what the documents below expect to read back, and the load
// addresses 0x00010000 and 0x20000040 reappear in decimal as 65536 and 536870976.
const char kManifest[] =
    "descriptor build=1234 version=\"2.11.3\" serial=00000000 model=HUB-8\n"
    "loader 0x20000000 fill=32:1 flags=1\n"
    "firmware 0x00010000 fill=1024:2 flags=2\n"
    "serial-offsets 0x00010100 0x00010200\n"
    "loader-entry 0x20000040\n"
    "checksum 0x0BADCAFE\n";

// A run that succeeded: its document, checked against the schema; the text went to standard error.
nlohmann::json Document(const ProcessResult& r) {
  // Expectations here record a failure but let the test go on; parse with exceptions off turns
  // text that is no JSON into a discarded value, so a broken document fails the caller's
  // comparisons instead of aborting the test.
  EXPECT_EQ(r.status, 0) << r.err;
  // A prefix check: rfind from position 0 finds kVersion only at the very start of standard error.
  EXPECT_EQ(r.err.rfind(kVersion, 0), 0u) << "the version line moves to standard error:\n" << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

TEST(JsonCli, LocalBuildsEmptyAndStored) {
  TempDir dir;
  // An empty store still gives a full document with an empty builds array, while the human message
  // goes to standard error.
  ProcessResult r = RunUpdater({"-L", "-d", "40F5849A", "--json"}, dir);
  EXPECT_VALID_UPDATER_JSON(r.out);
  nlohmann::json doc = Document(r);
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"schema_version":1,
      "builds":{"serial_number":"40F5849A","source":"local","builds":[]}})"));
  EXPECT_NE(r.err.find("No builds found for device [40F5849A]\n"), std::string::npos) << r.err;

  // RunUpdater adds "-i <dir>", so the store root is the "updater" directory inside the temporary
  // one, one directory per serial number.
  std::string device = dir / "updater/40F5849A";
  std::filesystem::create_directories(device);
  WriteFile(device + "/1234.bird", BirdBytes(dir, kManifest));
  r = RunUpdater({"-L", "-d", "40F5849A", "--json"}, dir);
  EXPECT_VALID_UPDATER_JSON(r.out);
  doc = Document(r);
  // In the -L document the build is a string; the -I listing further down gives it as a number.
  EXPECT_EQ(doc["builds"]["builds"], nlohmann::json::parse(R"([{"build":"1234","version":"2.11.3"}])"));
}

TEST(JsonCli, StoreInformation) {
  TempDir dir;
  ProcessResult r = RunUpdater({"-I", "--json"}, dir);
  EXPECT_VALID_UPDATER_JSON(r.out);
  nlohmann::json doc = Document(r);
  EXPECT_EQ(doc["store"]["devices"], nlohmann::json::array());

  std::string device = dir / "updater/40F5849A";
  std::filesystem::create_directories(device);
  WriteFile(device + "/1234.bird", BirdBytes(dir, kManifest));
  // A file with the .bird name but no valid content still counts among stored_builds (2 below),
  // and is told apart only in the per-device listing as not_bird_file.
  WriteFile(device + "/notes.bird", "not a bird file");
  // Attribute values are the file's bytes: not UTF-8 and control characters still give valid JSON.
  WriteFile(device + "/.settings", "LATEST_DOWNLOAD=1234.bird\nNOTE=caf\xE9\x1B[2J\n");

  r = RunUpdater({"-I", "--json"}, dir);
  EXPECT_VALID_UPDATER_JSON(r.out);
  doc = Document(r);
  EXPECT_EQ(doc["store"]["devices"], nlohmann::json::parse(R"([{"serial_number":"40F5849A","stored_builds":2,
      "latest_download":"1234.bird","latest_transfer":null}])"));

  // The serial is given in lower case yet finds the upper-case directory.
  r = RunUpdater({"-I", "-d", "40f5849a", "--json"}, dir);
  EXPECT_VALID_UPDATER_JSON(r.out);
  doc = Document(r);
  const nlohmann::json& one = doc["store"]["device"];
  EXPECT_EQ(one["directory"], device);
  // The stray 0xE9 byte becomes U+FFFD, while ESC survives as a character in the parsed value
  // because JSON carries it escaped.
  EXPECT_EQ(one["attributes"]["NOTE"], "caf\xEF\xBF\xBD\x1B[2J");  // U+FFFD for the stray byte
  EXPECT_EQ(one["builds"], nlohmann::json::parse(R"([
      {"file":"1234.bird","kind":"bird_file","build":1234,"version":"2.11.3"},
      {"file":"notes.bird","kind":"not_bird_file"}])"));
}

TEST(JsonCli, CheckedFile) {
  TempDir dir;
  std::string path = dir / "good.bird";
  WriteFile(path, BirdBytes(dir, kManifest));
  ProcessResult r = RunUpdater({"-C", "-f", path, "--json"}, dir);
  EXPECT_VALID_UPDATER_JSON(r.out);
  nlohmann::json check = Document(r)["check"];
  EXPECT_EQ(check["path"], path);
  EXPECT_EQ(check["signature"], "bird");
  EXPECT_EQ(check["blocks"].size(), 5u);
  // Index 2 is the firmware block: the manifest's 0x00010000 shows as load_address 65536.
  EXPECT_EQ(
      check["blocks"][2],
      nlohmann::json::parse(R"({"type":"FIRMWARE","type_number":1,"flags":2,"length":1028,"load_address":65536})"));
  EXPECT_EQ(check["descriptor"]["model"], "HUB-8");
  EXPECT_EQ(check["checksum"], "0BADCAFE");
  EXPECT_EQ(check["loader_entries"], nlohmann::json::parse("[536870976]"));
}

TEST(JsonCli, ServerBuildsAnEmptyListAndAToken) {
  TestRepository repo;
  // Each builds line is "build;version"; the document below lists them in the reverse of the
  // file's order, 1300 before 1234.
  repo.Device("40F5849A", "builds", "1234;2.11.3\n1300;2.12.0\n");
  repo.Device("0F5849B0", "builds", "");
  // The token's trailing newline does not appear in the -J document below.
  repo.Device("40F5849A", "token", "eyJhbGciOi.eyJmZWF0.c2ln\n");
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  TempDir dir;
  ProcessResult r = RunUpdater({"-B", "-d", "40F5849A", "-u", server.url(), "--json"}, dir);
  EXPECT_VALID_UPDATER_JSON(r.out);
  EXPECT_EQ(Document(r)["builds"], nlohmann::json::parse(R"({"serial_number":"40F5849A","source":"server",
      "builds":[{"build":"1300","version":"2.12.0"},{"build":"1234","version":"2.11.3"}]})"));

  r = RunUpdater({"-B", "-d", "0F5849B0", "-u", server.url(), "--json"}, dir);
  EXPECT_VALID_UPDATER_JSON(r.out);
  EXPECT_EQ(Document(r)["builds"]["builds"], nlohmann::json::array());

  // -J asks the same server for the device's token instead of its builds.
  r = RunUpdater({"-J", "-d", "40F5849A", "-u", server.url(), "--json"}, dir);
  EXPECT_VALID_UPDATER_JSON(r.out);
  EXPECT_EQ(Document(r)["jwt"],
            nlohmann::json::parse(R"({"serial_number":"40F5849A","token":"eyJhbGciOi.eyJmZWF0.c2ln"})"));
}

// No device of the family on this machine's USB: an empty list.
TEST(JsonCli, DiscoveryFindingNothing) {
  TempDir dir;
  // Depends on the machine having no device of the family attached; otherwise the devices array is
  // not empty.
  ProcessResult r = RunUpdater({"-D", "--json"}, dir);
  EXPECT_VALID_UPDATER_JSON(r.out);
  EXPECT_EQ(Document(r), nlohmann::json::parse(R"({"schema_version":1,
      "discover":{"transport":"USB","router":null,"devices":[]}})"));
}

// Failures keep their exit status and their messages on standard error; standard output stays empty.
TEST(JsonCli, FailuresWriteNoDocument) {
  TempDir dir;
  std::string bad = dir / "bad.bird";
  WriteFile(bad, "hello, world\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // a line standard error must hold
  };
  // "server down" points at a loopback port where no server is expected to answer; "bad command
  // line" puts --json first so the scanner has seen it before the serial fails.
  const std::vector<Case> cases = {
      {"check fails", {"-C", "-f", bad, "--json"}, "Check failed: "},
      {"no such device", {"-I", "-d", "12345678", "--json"}, "Device 12345678 not found in the store\n"},
      {"server down", {"-B", "-d", "40F5849A", "-u", "http://127.0.0.1:9/cgi/u", "--json"}, "Reason: "},
      {"no serial", {"-L", "--json"}, "Error must supply a serial number for the List Local Builds command\n"},
      {"no chip", {"-N", "-s", "/dev/null", "--json"}, "Got no response from chip\n"},
      {"bad command line", {"--json", "-D", "-d", "xyz"}, "Invalid serial number obtained from argument [xyz]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = RunUpdater(c.args, dir);
    // Every case must exit 1 and write nothing to standard output, whatever stage failed.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// Without --json nothing changes: the text on standard output, as before.
TEST(JsonCli, TextStaysTheDefault) {
  TempDir dir;
  ProcessResult r = RunUpdater({"-L", "-d", "40F5849A"}, dir);
  EXPECT_EQ(r.status, 0);
  // Without --json the version line leads standard output and standard error stays empty.
  EXPECT_EQ(r.out, kVersion + "No builds found for device [40F5849A]\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
