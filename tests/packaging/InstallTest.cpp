// The installed tool: `cmake --install` into a staging directory (DESTDIR), the installed program run from
// there, the bash completion asked for options and -t values, and the udev rule matched against the devices of
// a usbsim testbed as libudev reads them.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

// A device as udev sees it in a usbsim testbed, read by usbsim_probe with libudev: its keys ("SUBSYSTEM",
// "ENV{DEVTYPE}", "ATTR{name}") and its parents' after them, nearest first.
using Keys = std::map<std::string, std::string>;
struct UdevDevice {
  std::string syspath;
  std::vector<Keys> levels;  // [0]: the device itself
};

// The devices of a testbed with these usbsim arguments, with the attributes the rules name.
std::vector<UdevDevice> ReadTestbed(std::vector<std::string> argv, const std::vector<Rule>& rules) {
  argv.insert(argv.begin(), std::string(UPDATER_BIN_DIR) + "/usbsim");
  argv.insert(argv.end(), {"--", std::string(UPDATER_BIN_DIR) + "/usbsim_probe", "udev"});
  std::set<std::string> attributes;
  for (const Rule& rule : rules) {
    for (const auto& [key, pattern] : rule.matches) {
      if (const size_t brace = key.find('{'); key.rfind("ATTR", 0) == 0 && brace != std::string::npos)
        attributes.insert(key.substr(brace + 1, key.size() - brace - 2));
    }
  }
  argv.insert(argv.end(), attributes.begin(), attributes.end());
  ProcessOptions options;
  options.env = {"-LD_PRELOAD", "-UMOCKDEV_DIR"};  // only the testbed usbsim makes
  const ProcessResult r = RunProcess(argv, options);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<UdevDevice> devices;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("device ", 0) == 0) {
      devices.push_back({line.substr(7), {{}}});
    } else if (line.rfind("parent ", 0) == 0 && !devices.empty()) {
      devices.back().levels.emplace_back();
    } else if (const size_t eq = line.find('='); eq != std::string::npos && !devices.empty()) {
      devices.back().levels.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return devices;
}

// The assignments of the rules that match the device, as udev matches them: each key a glob; SUBSYSTEM,
// ENV{} and ATTR{} on the device itself, all ATTRS{} keys of a rule on one device as udev walks up from it
// (itself included).
std::string Apply(const std::vector<Rule>& rules, const UdevDevice& device) {
  auto matches = [](const Keys& keys, const std::string& key, const std::string& pattern) {
    const auto it = keys.find(key);
    return it != keys.end() && fnmatch(pattern.c_str(), it->second.c_str(), 0) == 0;
  };
  std::string result;
  for (const Rule& rule : rules) {
    bool own = true;
    std::vector<std::pair<std::string, std::string>> upward;
    for (const auto& [key, pattern] : rule.matches) {
      if (key.rfind("ATTRS{", 0) == 0) {
        upward.emplace_back("ATTR{" + key.substr(6), pattern);
      } else {
        own = own && matches(device.levels[0], key, pattern);
      }
    }
    const bool found = std::any_of(device.levels.begin(), device.levels.end(), [&](const Keys& level) {
      return std::all_of(upward.begin(), upward.end(), [&](const auto& m) { return matches(level, m.first, m.second); });
    });
    if (own && found) result += rule.assigns;
  }
  return result;
}

TEST_F(StagedInstall, UdevRuleGivesPlugdevTheDevicesOnly) {
  const std::vector<Rule> rules = ReadRules(Staged("usr/lib/udev/rules.d/60-updater.rules"));
  ASSERT_EQ(rules.size(), 2u);
  const std::string granted = "MODE=\"0660\",GROUP=\"plugdev\",";
  // One testbed with the instrument devices (ports 1-1 to 1-4), another vendor's device (1-5) and the i.MX
  // boot ROM; a second one with a HID device of the boot ROM's vendor under another product id.
  const std::vector<std::vector<UdevDevice>> testbeds = {
      ReadTestbed({"--device", "serial=1,pid=0004", "--device", "serial=2,pid=7fff", "--device", "serial=3,pid=8000",
                   "--device", "serial=4,pid=ffff", "--device", "serial=5,vid=1d6b,pid=0002", "--hid-sdp", ""},
                  rules),
      ReadTestbed({"--hid-sdp", "pid=0131"}, rules)};
  struct Case {
    const char* name;
    size_t testbed;
    std::string syspathEnd;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"hub 3cb1:0004", 0, "/usb1/1-1", true},
      {"highest product id 7fff", 0, "/usb1/1-2", true},
      {"product id 0x8000", 0, "/usb1/1-3", false},
      {"product id ffff", 0, "/usb1/1-4", false},
      {"other vendor", 0, "/usb1/1-5", false},
      {"the vendor's interface, not the device", 0, "/usb1/1-1/1-1:1.0", false},
      {"i.MX boot ROM's hidraw node", 0, "/hidraw/hidraw0", true},
      {"the boot ROM's usb_device", 0, "/usb2/2-1", false},
      {"other NXP HID device's hidraw node", 1, "/hidraw/hidraw0", false},
  };
  for (const Case& c : cases) {
    const std::vector<UdevDevice>& devices = testbeds[c.testbed];
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const UdevDevice& d) {
      return d.syspath.size() >= c.syspathEnd.size() &&
             d.syspath.compare(d.syspath.size() - c.syspathEnd.size(), std::string::npos, c.syspathEnd) == 0;
    });
    ASSERT_NE(it, devices.end()) << c.name << ": not in the testbed";
    EXPECT_EQ(Apply(rules, *it), c.granted ? granted : "") << c.name << " (" << it->syspath << ")";
  }
  // Nothing else of either testbed (hid parents, buses) is granted either.
  size_t grants = 0;
  for (const auto& devices : testbeds) {
    for (const UdevDevice& d : devices) grants += Apply(rules, d).empty() ? 0 : 1;
  }
  EXPECT_EQ(grants, 3u);
}

}  // namespace
