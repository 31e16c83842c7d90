// Fixtures of the end-to-end tests that run the real program against simulated devices: a program kept
// running beside the test, and a usbsim testbed holding emulated USB devices.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/PrivateLockDirectory.h"
#include "tests/support/RunProcess.h"

namespace updatertest {

inline const std::string kUsbsim = UPDATER_BIN_DIR "/usbsim";
inline const std::string kUpdaterProgram = UPDATER_BIN_DIR "/updater";

// The program run to its end with args and the store under home (-i), the options' environment, terminal and
// the like; at most 3 minutes unless the options say otherwise.
inline testsupport::ProcessResult RunUpdaterIn(const std::string& home, const std::vector<std::string>& args,
                                               testsupport::ProcessOptions options = {}) {
  std::vector<std::string> argv = {kUpdaterProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-i", home});
  if (options.timeoutMs == testsupport::ProcessOptions{}.timeoutMs) options.timeoutMs = 180000;
  return testsupport::RunProcess(argv, options);
}

// A program that keeps running beside the test: its standard input stays open until it is released,
// its standard output is read line by line. Ended by its pid.
class Background {
 public:
  Background(const std::vector<std::string>& argv, std::vector<std::string> env) {
    // The test's own lock directory first: a change the caller asks for still wins.
    env.insert(env.begin(), testsupport::LockDirectoryAssignment());
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      for (const std::string& change : env) {
        if (!change.empty() && change[0] == '-') {
          unsetenv(change.c_str() + 1);
        } else if (auto eq = change.find('='); eq != std::string::npos) {
          setenv(change.substr(0, eq).c_str(), change.c_str() + eq + 1, 1);
        }
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
  }
  ~Background() {
    Release();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!EndsWithin(10000)) {
        ADD_FAILURE() << "a background program did not end within 10 s of SIGTERM";
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) close(out_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The next line of its output without the line end; empty when none came within timeoutMs.
  std::string ReadLine(int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  pid_t pid() const { return pid_; }
  // Waits up to timeoutMs for the program to end by itself; what it wrote after the lines already read
  // goes to *rest. Its exit status (128 + signal), or -1 when it did not end in time (the destructor then
  // stops it).
  int Finish(int timeoutMs, std::string* rest = nullptr) {
    Release();
    const bool ended = EndsWithin(timeoutMs, &status_);
    if (rest != nullptr) *rest = buffer_;
    buffer_.clear();
    if (!ended) return -1;
    pid_ = -1;
    return status_;
  }
  // Closes its standard input.
  void Release() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

 private:
  // Waits up to timeoutMs for the program to end: its output pipe reaches its end when it exits (these
  // programs start no children of their own), then it is reaped; its output is kept. *status: its exit
  // status, or 128 + the signal that ended it.
  bool EndsWithin(int timeoutMs, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
      } else {
        close(out_);
        out_ = -1;
      }
    }
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    if (status != nullptr) *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string buffer_;
};

// One usbsim testbed holding the given devices (--device values) for as long as the object lives; the
// environment in which a program sees them.
class UsbTestbed {
 public:
  explicit UsbTestbed(const std::vector<std::string>& devices) {
    std::vector<std::string> argv = {kUsbsim};
    for (const std::string& d : devices) {
      argv.push_back("--device");
      argv.push_back(d);
    }
    // Nothing of a testbed this test may run under reaches the program.
    process_ = std::make_unique<Background>(argv, std::vector<std::string>{"-LD_PRELOAD", "-UMOCKDEV_DIR"});
    // It prints UMOCKDEV_DIR, LD_PRELOAD and ASAN_OPTIONS, one a line, once the devices are attached.
    for (int i = 0; i < 3; ++i) {
      std::string line = process_->ReadLine();
      if (line.empty()) break;
      env_.push_back(line);
    }
    EXPECT_EQ(env_.size(), 3u) << "usbsim did not come up";
  }
  const std::vector<std::string>& env() const { return env_; }
  bool ready() const { return env_.size() == 3; }
  // SIGUSR1 cuts the power of the devices, SIGUSR2 their links (usbsim's README).
  void Signal(int signal) const { kill(process_->pid(), signal); }

 private:
  std::unique_ptr<Background> process_;
  std::vector<std::string> env_;
};

// Makes the testbed's emulated tree readable to everyone (as /sys is) and its USB device nodes open to their
// owner only: another user is then refused the devices, as on a system without the udev rule. False when the
// testbed names no tree.
inline bool RestrictDeviceNodes(const UsbTestbed& usb) {
  std::string root;
  for (const std::string& variable : usb.env()) {
    if (variable.rfind("UMOCKDEV_DIR=", 0) == 0) root = variable.substr(13);
  }
  if (root.empty()) return false;
  namespace fs = std::filesystem;
  fs::permissions(root, fs::perms::all, fs::perm_options::add);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::error_code ignored;
    const bool node = entry.path().string().rfind(root + "/dev/bus/usb/", 0) == 0 && !entry.is_directory();
    fs::permissions(entry.path(), node ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::all,
                    node ? fs::perm_options::replace : fs::perm_options::add, ignored);
  }
  return true;
}

}  // namespace updatertest
