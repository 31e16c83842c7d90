#include "tests/support/PrivateLockDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

namespace {

constexpr char kLockDirectoryVariable[] = "UPDATER_LOCK_DIR";

// Which process made the directory. A program that re-executes itself (under the USB emulation's
// preload library) keeps its pid and its environment: it goes on with the directory it made.
constexpr char kOwnerVariable[] = "UPDATER_TEST_LOCK_DIR_OWNER";

class PrivateLockDirectory {
 public:
  PrivateLockDirectory() {
    const std::string self = std::to_string(getpid());
    const char* owner = std::getenv(kOwnerVariable);
    const char* inherited = std::getenv(kLockDirectoryVariable);
    if (owner != nullptr && self == owner && inherited != nullptr && inherited[0] != '\0') {
      path_ = inherited;
      return;
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/updater-locks-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "no lock directory of its own for this test program: mkdtemp %s failed\n",
                   pattern.c_str());
      return;
    }
    path_ = pattern;
    // As /run/lock is: the programs a test runs under another user id lock there too.
    chmod(path_.c_str(), 01777);
    // Before main: no thread of this program exists yet to read the environment meanwhile.
    setenv(kLockDirectoryVariable, path_.c_str(), 1);
    setenv(kOwnerVariable, self.c_str(), 1);
  }
  ~PrivateLockDirectory() {
    // Only by the process that made it: a child that inherited the variables leaves it alone.
    const char* owner = std::getenv(kOwnerVariable);
    if (path_.empty() || owner == nullptr || std::to_string(getpid()) != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

PrivateLockDirectory& Instance() {
  static PrivateLockDirectory directory;
  return directory;
}

// Made during static initialisation, before main and before any test starts a thread or a program.
const bool kMade = !Instance().path().empty();

}  // namespace

const std::string& TestLockDirectory() {
  (void)kMade;
  return Instance().path();
}

std::string LockDirectoryAssignment() {
  if (TestLockDirectory().empty()) ADD_FAILURE() << "this test program has no lock directory of its own";
  return std::string(kLockDirectoryVariable) + "=" + TestLockDirectory();
}

}  // namespace testsupport
