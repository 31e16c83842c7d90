/*
 * Builds argv wrappers for netns-run and moves the test process once into a new network namespace.
 * The setup is done by the netns-run script, run as a child so that it starts inside the namespace
 * just created. The outcome lives in statics, so every later call returns the result of the first
 * call.
 */
#include "tests/support/PrivateNetwork.h"

#include <arpa/inet.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "tests/support/RunProcess.h"

namespace testsupport {

uint32_t IPv4(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

std::string NetnsRunPath() {
  return std::string(UPDATER_SOURCE_DIR) + "/tests/support/netns-run";
}

std::vector<std::string> InPrivateNetwork(const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped = {NetnsRunPath(), "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

bool EnterPrivateNetwork(std::string* why) {
  static std::once_flag once;
  static bool entered = false;
  static bool broken = false;  // made but not set up
  static std::string reason;
  std::call_once(once, [] {
    // Failure here leaves broken false: the caller skips the test rather than failing it.
    if (unshare(CLONE_NEWNET) != 0) {
      reason = std::string("no private network namespace here: unshare(CLONE_NEWNET): ") + strerror(errno);
      return;
    }
    // The script's children start in this thread's new namespace and set it up.
    ProcessOptions options;
    options.timeoutMs = 20000;
    const ProcessResult result = RunProcess({NetnsRunPath(), "--configure"}, options);
    if (result.status != 0) {
      reason = "the private network namespace could not be set up: " + result.err;
      broken = true;
      return;
    }
    entered = true;
  });
  // Reported on every call, so each test in a program that shares the broken namespace fails, not
  // only the first.
  if (broken) ADD_FAILURE() << reason;
  if (!entered && why != nullptr) *why = reason;
  return entered;
}

}  // namespace testsupport
