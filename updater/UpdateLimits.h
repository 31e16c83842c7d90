// When a device's update must stop before its end: the user asked it to (Ctrl-C, SIGTERM), or the time the
// update was given is up. The update looks at its limits only where stopping leaves the device in a state a
// further update can finish (between units and blocks, before the loader starts, between reconnection
// attempts); a wait between attempts ends as soon as a stop is asked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "devlib/common/aError.h"

// A process-wide request to stop, made from the signal watcher (app) and seen by every update under way.
class StopRequest {
 public:
  // Asks every operation that looks at it to stop at its next safe point. Any thread.
  void Request();
  bool Requested() const;
  // Waits up to timeoutMs for a request; true when there is one.
  bool WaitFor(uint64_t timeoutMs) const;

  // How many operations that stop cleanly on a request are under way: while there is none, a stop signal
  // ends the process at once. Arm and Disarm pair up (StopArmed does both).
  void Arm();
  void Disarm();
  bool Armed() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable requested_;
  bool request_ = false;  // guarded by mutex_
  int armed_ = 0;         // guarded by mutex_
};

// Arms a stop request for the life of a scope.
class StopArmed {
 public:
  explicit StopArmed(StopRequest* stop) : stop_(stop) {
    if (stop_ != nullptr) stop_->Arm();
  }
  ~StopArmed() {
    if (stop_ != nullptr) stop_->Disarm();
  }
  StopArmed(const StopArmed&) = delete;
  StopArmed& operator=(const StopArmed&) = delete;

 private:
  StopRequest* stop_;
};

// The limits of one device's update: a stop request to heed (may be null) and a deadline on the
// aTime_GetMSTicks clock (0: none).
class UpdateLimits {
 public:
  UpdateLimits() = default;
  UpdateLimits(const StopRequest* stop, uint64_t deadlineMs) : stop_(stop), deadlineMs_(deadlineMs) {}

  // aErrNone to go on; aErrCancel when a stop was asked; aErrTimeout when the deadline has passed.
  aErr Check() const;
  // Whether the deadline has passed (a stop request is not looked at).
  bool Expired() const;
  // Waits ms, or less when a stop is asked or the deadline comes first; then Check().
  aErr Pause(uint64_t ms) const;
  uint64_t DeadlineMs() const { return deadlineMs_; }

 private:
  const StopRequest* stop_ = nullptr;
  uint64_t deadlineMs_ = 0;
};
