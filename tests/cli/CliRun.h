// What the command-line tests of the real binary share: the program, its version line, a run with a store
// of the test's own, and BIRD file bytes from a builder manifest.
#pragma once

#include <string>
#include <vector>

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"
#include "tools/birdtool/BirdBuilder.h"

namespace clitest {

inline const std::string kBinary = UPDATER_BIN_DIR "/updater";
inline const std::string kVersion = "Updater (Version: 2.11.3 " UPDATER_BUILD_DATE ")\n";

// The program with args and "-i <home>" after them.
inline testsupport::ProcessResult RunUpdater(std::vector<std::string> args, const testsupport::TempDir& home) {
  args.insert(args.begin(), kBinary);
  args.push_back("-i");
  args.push_back(home.path());
  return testsupport::RunProcess(args, {});
}

// The file the builder makes of manifest (whose paths are relative to dir).
inline std::string BirdBytes(const testsupport::TempDir& dir, const std::string& manifest) {
  birdtool::Bytes bytes = birdtool::BuildFile(birdtool::ParseManifest(manifest, dir.path()));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace clitest
