// Helpers shared by the store tests: BIRD files written from manifest text with the birdtool
// builder, a capture of the debug log, and running a step in a child process (for resource limits
// and other users that must not touch the test process).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/Log.h"
#include "tests/support/TempDir.h"
#include "tools/birdtool/BirdBuilder.h"

namespace storetest {

// Writes dir/name built from the manifest text and returns its path.
inline std::string WriteBird(const testsupport::TempDir& dir, const std::string& name, const std::string& manifest) {
  birdtool::Bytes bytes = birdtool::BuildFile(birdtool::ParseManifest(manifest, dir.path()));
  std::string path = dir / name;
  testsupport::WriteFile(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// Routes the debug log into memory for the object's lifetime, with the given package bits active.
class LogCapture {
 public:
  explicit LogCapture(unsigned packages) : previousMask_(Log::package_bitmask), previousOutput_(Log::fh) {
    stream_ = open_memstream(&buffer_, &size_);
    Log::SetOutput(stream_);
    Log::package_bitmask = packages;
  }
  ~LogCapture() {
    Log::SetOutput(previousOutput_);
    Log::package_bitmask = previousMask_;
    fclose(stream_);
    free(buffer_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  uint32_t previousMask_;
  FILE* previousOutput_;
  FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

// Runs the step in a forked child and returns its result (0-255), or -1 when it did not exit.
inline int RunInChild(const std::function<int()>& step) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(step() & 0xFF);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace storetest
