// The installed tool: `cmake --install` into a staging directory (DESTDIR), the installed program run from
// there, the bash completion asked for options and -t values, and the udev rule's matches.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server/ReferenceServer.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReferenceServer;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::TestRepository;

namespace {

// What the tool's installation puts where, under the prefix /usr.
const std::vector<std::string> kToolFiles = {
    "usr/bin/updater",
    "usr/share/man/man1/updater.1.gz",
    "usr/share/bash-completion/completions/updater",
    "usr/lib/udev/rules.d/60-updater.rules",
    "usr/share/doc/updater/README.md",
    "usr/share/doc/updater/copyright",
    "usr/share/doc/updater/changelog.gz",
    "usr/share/doc/updater/json/updater-output.schema.json",
};
const std::vector<std::string> kKitFiles = {
    "usr/bin/update-server", "usr/bin/vdev",      "usr/bin/lpcsim", "usr/bin/sdpsim",
    "usr/bin/birdtool",      "usr/bin/linkshare", "usr/bin/usbsim", "usr/share/doc/updater-kit/copyright",
};

class StagedInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stage_ = new TempDir;
    ProcessOptions options;
    options.env = {"DESTDIR=" + stage_->path()};
    ProcessResult r =
        RunProcess({"/usr/bin/env", "cmake", "--install", UPDATER_BINARY_DIR, "--prefix", "/usr"}, options);
    installed_ = r.status == 0;
    installLog_ = r.out + r.err;
  }
  static void TearDownTestSuite() {
    delete stage_;
    stage_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(installed_) << installLog_; }
  static std::string Staged(const std::string& path) { return stage_->path() + "/" + path; }

  static inline TempDir* stage_ = nullptr;
  static inline bool installed_ = false;
  static inline std::string installLog_;
};

TEST_F(StagedInstall, PutsEveryFileInItsPlace) {
  for (const std::string& path : kToolFiles) EXPECT_TRUE(std::filesystem::is_regular_file(Staged(path))) << path;
  for (const std::string& path : kKitFiles) EXPECT_TRUE(std::filesystem::is_regular_file(Staged(path))) << path;
  // The man page is the usage text: the same lines, extended block included.
  ProcessResult man = RunProcess({"/bin/sh", "-c", "gzip -dc \"$0\"", Staged("usr/share/man/man1/updater.1.gz")});
  EXPECT_EQ(man.status, 0);
  for (const char* line : {"list the local Builds available for given device.", "DEBUG_iMXSerial",
                           "Discover all devices connected to the I2C Corvantis network", "JSON OUTPUT"}) {
    EXPECT_NE(man.out.find(line), std::string::npos) << line;
  }
}

TEST_F(StagedInstall, InstalledProgramRuns) {
  const std::string program = Staged("usr/bin/updater");
  ProcessResult help = RunProcess({program, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("Application Usage:\n"), std::string::npos) << help.err;

  TestRepository repo;
  repo.Device("40F5849A", "builds", "1234;2.11.3\n1300;2.12.0\n");
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  TempDir home;
  ProcessResult builds = RunProcess({program, "-B", "-d", "40F5849A", "-u", server.url(), "-i", home.path()});
  EXPECT_EQ(builds.status, 0) << builds.err;
  EXPECT_NE(builds.out.find("Build List for device [40F5849A]:\n"), std::string::npos) << builds.out;
  EXPECT_NE(builds.out.find("1300           \t2.12.0         \n"), std::string::npos) << builds.out;
}

// What the completion offers for the word being typed after the words before it.
std::string Complete(const std::string& script, const std::vector<std::string>& words) {
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  ProcessResult r =
      RunProcess({"/bin/bash", "-c",
                  "source \"$0\"; COMP_WORDS=(" + array + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                      "; _updater; echo \"${COMPREPLY[*]}\"",
                  script});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST_F(StagedInstall, CompletionOffersOptionsAndTransports) {
  const std::string script = Staged("usr/share/bash-completion/completions/updater");
  EXPECT_EQ(Complete(script, {"updater", "-t", ""}), "USB TCP TCPIP RECOVER\n");
  EXPECT_EQ(Complete(script, {"updater", "-t", "TC"}), "TCP TCPIP\n");
  EXPECT_EQ(Complete(script, {"updater", "--j"}), "--json\n");
  EXPECT_EQ(Complete(script, {"updater", "-D", "-O"}), "-OVERRIDE\n");
  EXPECT_EQ(Complete(script, {"updater", "-d", ""}), "\n");  // a serial number: nothing to offer
}

// The rule's lines as udev reads them: each match key ("==", a glob) with its value, and what it assigns.
struct Rule {
  std::vector<std::pair<std::string, std::string>> matches;
  std::string assigns;
};

std::vector<Rule> ReadRules(const std::string& path) {
  std::vector<Rule> rules;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    Rule rule;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) {
      size_t start = field.find_first_not_of(' ');
      field = field.substr(start);
      size_t eq = field.find("==");
      if (eq != std::string::npos) {
        std::string value = field.substr(eq + 2);
        rule.matches.emplace_back(field.substr(0, eq), value.substr(1, value.size() - 2));
      } else {
        rule.assigns += field + ",";
      }
    }
    rules.push_back(rule);
  }
  return rules;
}

// The assignments of the rules that match a device with these properties (ATTRS of a parent looked up
// under the same name, as udev walks up to the USB device).
std::string Apply(const std::vector<Rule>& rules, const std::map<std::string, std::string>& device) {
  std::string result;
  for (const Rule& rule : rules) {
    bool all = true;
    for (const auto& [key, pattern] : rule.matches) {
      auto it = device.find(key);
      std::string name = key.rfind("ATTRS{", 0) == 0 ? "ATTR{" + key.substr(6) : key;
      if (it == device.end()) it = device.find(name);
      all = all && it != device.end() && fnmatch(pattern.c_str(), it->second.c_str(), 0) == 0;
    }
    if (all) result += rule.assigns;
  }
  return result;
}

TEST_F(StagedInstall, UdevRuleGivesPlugdevTheDevicesOnly) {
  const std::vector<Rule> rules = ReadRules(Staged("usr/lib/udev/rules.d/60-updater.rules"));
  ASSERT_EQ(rules.size(), 2u);
  const std::string granted = "MODE=\"0660\",GROUP=\"plugdev\",";
  auto usb = [](const std::string& vid, const std::string& pid) {
    return std::map<std::string, std::string>{
        {"SUBSYSTEM", "usb"}, {"ENV{DEVTYPE}", "usb_device"}, {"ATTR{idVendor}", vid}, {"ATTR{idProduct}", pid}};
  };
  auto hidraw = [](const std::string& vid, const std::string& pid) {
    return std::map<std::string, std::string>{
        {"SUBSYSTEM", "hidraw"}, {"ATTR{idVendor}", vid}, {"ATTR{idProduct}", pid}};
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> device;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"hub", usb("3cb1", "0004"), true},
      {"highest product id", usb("3cb1", "7fff"), true},
      {"product id 0x8000", usb("3cb1", "8000"), false},
      {"product id ffff", usb("3cb1", "ffff"), false},
      {"five digits", usb("3cb1", "00040"), false},
      {"other vendor", usb("1d6b", "0002"), false},
      {"the vendor's interface, not the device",
       {{"SUBSYSTEM", "usb"},
        {"ENV{DEVTYPE}", "usb_interface"},
        {"ATTR{idVendor}", "3cb1"},
        {"ATTR{idProduct}", "0004"}},
       false},
      {"i.MX boot ROM", hidraw("1fc9", "0130"), true},
      {"other NXP HID device", hidraw("1fc9", "0131"), false},
      {"boot ROM id on usb", usb("1fc9", "0130"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Apply(rules, c.device), c.matches ? granted : "") << c.name;
  }
}

}  // namespace
