/*
 * Implements the stop flag, its arm count and the deadline checks; Pause caps a wait at the
 * deadline, wakes early on a stop request, then reports through Check.
 */
#include "updater/UpdateLimits.h"

#include <algorithm>
#include <chrono>

#include "devlib/common/aThread.h"

void StopRequest::Request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    request_ = true;
  }
  // Notifying after the lock is released lets woken waiters take the mutex at once.
  requested_.notify_all();
}

bool StopRequest::Requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_;
}

bool StopRequest::WaitFor(uint64_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate makes a request made before the wait return at once and ignores spurious
  // wakeups.
  return requested_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return request_; });
}

void StopRequest::Arm() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++armed_;
}

void StopRequest::Disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unmatched Disarm stays at zero instead of going negative.
  if (armed_ > 0) --armed_;
}

bool StopRequest::Armed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return armed_ > 0;
}

aErr UpdateLimits::Check() const {
  // A stop is checked first, so aErrCancel wins when both hold.
  if (stop_ != nullptr && stop_->Requested()) return aErrCancel;
  if (Expired()) return aErrTimeout;
  return aErrNone;
}

bool UpdateLimits::Expired() const {
  return deadlineMs_ != 0 && aTime_GetMSTicks() >= deadlineMs_;
}

aErr UpdateLimits::Pause(uint64_t ms) const {
  if (deadlineMs_ != 0) {
    const uint64_t now = aTime_GetMSTicks();
    // E.g. deadline 1000, now 900, ms 500: waits 100.
    ms = now >= deadlineMs_ ? 0 : std::min(ms, deadlineMs_ - now);
  }
  if (stop_ != nullptr) {
    stop_->WaitFor(ms);
  } else if (ms > 0) {
    aTime_MSSleep(ms);
  }
  return Check();
}
