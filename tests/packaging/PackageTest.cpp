// The Debian packages: cpack makes them from the build, dpkg-deb lists what they hold and lintian finds no
// error in them. Skipped, saying which, when a packaging tool is not installed (scripts/deps.sh installs
// them all).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::TempDir;

namespace {

// Asks the shell whether a program is on the PATH. Passing the name as $0 keeps it out of the
// script text, so it needs no quoting.
bool Installed(const std::string& program) {
  return RunProcess({"/bin/sh", "-c", "command -v \"$0\"", program}).status == 0;
}

// cpack and lintian take their time on a busy machine.
ProcessOptions Patient() {
  // Five minutes, used for the cpack run and for each lintian run.
  ProcessOptions options;
  options.timeoutMs = 300000;
  return options;
}

std::string Field(const std::string& deb, const std::string& name) {
  // dpkg-deb -f prints the field's value with a trailing newline, which is why the name check
  // below appends one.
  return RunProcess({"/usr/bin/dpkg-deb", "-f", deb, name}).out;
}

TEST(Packages, BuildListAndPassLintian) {
  for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "lintian"}) {
    // Any one missing tool skips the whole test.
    if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
  }
  TempDir out;
  ProcessResult made = RunProcess(
      {"/usr/bin/env", "cpack", "--config", UPDATER_BINARY_DIR "/CPackConfig.cmake", "-B", out.path()}, Patient());
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  struct Package {
    std::string name;
    std::vector<std::string> files;
  };
  const std::vector<Package> packages = {
      {"updater",
       {"./usr/bin/updater", "./usr/share/man/man1/updater.1.gz", "./usr/share/bash-completion/completions/updater",
        "./usr/lib/udev/rules.d/60-updater.rules", "./usr/share/doc/updater/copyright",
        "./usr/share/doc/updater/json/updater-output.schema.json"}},
      {"updater-kit",
       {"./usr/bin/update-server", "./usr/bin/vdev", "./usr/bin/usbsim", "./usr/bin/lpcsim", "./usr/bin/sdpsim",
        "./usr/bin/birdtool", "./usr/bin/linkshare", "./usr/share/doc/updater-kit/copyright"}},
  };
  for (const Package& package : packages) {
    SCOPED_TRACE(package.name);
    std::string deb;
    for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
      std::string name = entry.path().filename();
      // Matching the name plus an underscore keeps "updater" from picking up an "updater-kit_"
      // file. If several files match, the last one listed wins.
      if (name.rfind(package.name + "_", 0) == 0 && name.ends_with(".deb")) deb = entry.path();
    }
    ASSERT_FALSE(deb.empty()) << made.out;
    ProcessResult contents = RunProcess({"/usr/bin/dpkg-deb", "-c", deb});
    ASSERT_EQ(contents.status, 0) << contents.err;
    std::cout << "dpkg-deb -c " << std::filesystem::path(deb).filename().string() << ":\n" << contents.out;
    for (const std::string& file : package.files) {
      // The leading space and trailing newline make the path match a whole entry at the end of a
      // listing line, never the start of a longer path.
      EXPECT_NE(contents.out.find(" " + file + "\n"), std::string::npos) << file;
    }
    EXPECT_EQ(Field(deb, "Package"), package.name + "\n");
    // Dependencies come from dpkg-shlibdeps: libc6 for every program, with a version bound.
    const std::string depends = Field(deb, "Depends");
    EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
    if (package.name == "updater") {
      for (const char* library : {"libusb-1.0-0", "libcurl4", "libczmq4", "zlib1g", "libhidapi-hidraw0"}) {
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
      }
    }
    // With --fail-on error, lintian still prints warnings, but only errors make its status
    // nonzero.
    ProcessResult lint = RunProcess({"/usr/bin/env", "lintian", "--fail-on", "error", deb}, Patient());
    std::cout << "lintian " << std::filesystem::path(deb).filename().string() << ":\n" << lint.out << lint.err;
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  }
}

}  // namespace
