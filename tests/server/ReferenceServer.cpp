/*
 * Runs the update-server program as a child process for one test and reports where it listens. The
 * constructor spawns it with port 0 and a port file, sends its stdout and stderr to a file in the
 * work directory, and polls until the port file appears or the child exits. The destructor stops
 * the child with SIGTERM, or with SIGKILL if it does not end, and fails the test unless it exited
 * with status 0. Queries reads back the query log the server writes into the same work directory.
 * TestRepository writes files under its temporary directory in the layout the server reads.
 */
#include "tests/server/ReferenceServer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

// The spawned server receives this process's environment unchanged.
extern char** environ;

namespace testsupport {

namespace {

// Creates any missing parent directories first, so callers can name files in device or recovery
// folders that do not exist yet.
void _write(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  WriteFile(path.string(), content);
}

// Polls every 10 ms until the deadline, and checks at least once even when waitMs is zero. Returns
// false only if the child is still running at the deadline.
bool _reaped(pid_t pid, int waitMs, int& status) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  do {
    // Any non-zero result from waitpid ends the wait, whether it is the child's pid or an error.
    if (waitpid(pid, &status, WNOHANG) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace

// UPDATER_BIN_DIR must be defined at build time as the directory holding the built programs.
std::string BuiltProgram(const std::string& name) { return std::string(UPDATER_BIN_DIR) + "/" + name; }

void TestRepository::Device(const std::string& serial, const std::string& name, const std::string& content) const {
  _write(std::filesystem::path(path()) / "devices" / serial / name, content);
}

void TestRepository::Recovery(const std::string& name, const std::string& content) const {
  _write(std::filesystem::path(path()) / "recovery" / name, content);
}

ReferenceServer::ReferenceServer(const std::string& repository, const std::vector<std::string>& options) {
  // Port 0 lets the server choose the port. The server reports that port through this file, and
  // the loop below reads it back.
  const std::string portFile = work_ / "port";
  std::vector<std::string> args = {BuiltProgram("update-server"), "--repo", repository, "--port", "0",
                                   "--port-file", portFile, "--query-log", work_ / "queries"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must outlive posix_spawn and must not
  // change before the call.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string output = work_ / "output";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Runs after the open action, so stderr becomes a copy of the already redirected stdout and both
  // streams land in the output file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // If the spawn fails, pid_ is set to -1 so the destructor has no process to signal.
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0];
    return;
  }

  // Waits for up to 20 seconds. The loop ends early when the port file exists or when the child
  // has already exited.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(portFile)) {
      port_ = std::stoi(ReadFile(portFile));
      break;
    }
    int status = 0;
    // A child that dies during startup is reaped here, and pid_ is cleared so the destructor sends
    // no signal. port_ stays 0, which makes ok() false.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Also covers a timeout. In that case pid_ still names the running child, so the destructor
  // stops it.
  if (port_ <= 0) {
    ADD_FAILURE() << "update-server did not start: " << ReadFile(output);
    return;
  }
  const bool tls = std::find(options.begin(), options.end(), "--cert") != options.end();
  url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/cgi/u";
}

ReferenceServer::~ReferenceServer() {
  // A server that never started, or that was already reaped, is neither signalled nor checked.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Waits up to 10 seconds after SIGTERM, and up to 10 more after SIGKILL. A killed server skips
  // the exit-status check because the timeout is already a failure.
  if (!_reaped(pid_, 10000, status)) {
    ADD_FAILURE() << "update-server did not stop on SIGTERM";
    kill(pid_, SIGKILL);
    _reaped(pid_, 10000, status);
    return;
  }
  // A clean stop, also under the sanitizers (which report through the exit status).
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "update-server ended with " << status << ": " << ReadFile(work_ / "output");
}

std::vector<std::string> ReferenceServer::Queries() const {
  std::vector<std::string> queries;
  // A server that has received no request may not have created the log yet. This returns an empty
  // list instead of failing.
  if (!std::filesystem::exists(work_ / "queries")) return queries;
  std::istringstream in(ReadFile(work_ / "queries"));
  for (std::string line; std::getline(in, line);) queries.push_back(line);
  return queries;
}

}  // namespace testsupport
