// What a simulated device reports as it goes (its events file, vdev's README: events), read by a test that
// wants to act at that moment: a FIFO the device writes one line to per event, read here with poll().
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace updatertest {

class DeviceEvents {
 public:
  // Makes the FIFO at path and opens its reading end (without waiting for a writer), so that the device can
  // open its end whenever it has something to say.
  explicit DeviceEvents(std::string path) : path_(std::move(path)) {
    if (mkfifo(path_.c_str(), 0600) == 0) fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~DeviceEvents() {
    if (fd_ >= 0) close(fd_);
  }
  DeviceEvents(const DeviceEvents&) = delete;
  DeviceEvents& operator=(const DeviceEvents&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Waits up to timeoutMs for a line that holds text; true when one came. Every line read is kept (Seen).
  bool Await(const std::string& text, int timeoutMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (; checked_ < lines_.size(); ++checked_) {
        if (lines_[checked_].find(text) != std::string::npos) {
          ++checked_;
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) return false;
    }
  }
  // Reads what has come, without waiting.
  void Drain() {
    while (ReadSome(0)) {
    }
  }
  const std::vector<std::string>& Seen() const { return lines_; }
  std::string SeenText() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }
  // Whether the last restart the device reported has ended (it said "up" after it), after reading what came.
  bool Up() {
    Drain();
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->find(" up") != std::string::npos) return true;
      if (it->find(" restart ") != std::string::npos) return false;
    }
    return true;
  }
  // Waits up to timeoutMs until the device is up (no restart under way); true when it is.
  bool AwaitUp(int timeoutMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Up()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) return Up();
    }
    return true;
  }

 private:
  // Waits up to timeoutMs for bytes and takes the whole lines among them; false when none came.
  bool ReadSome(int timeoutMs) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return false;
    char chunk[512];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    partial_.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    return true;
  }

  std::string path_;
  int fd_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t checked_ = 0;
};

}  // namespace updatertest
