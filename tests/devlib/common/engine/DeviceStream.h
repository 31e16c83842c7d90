// An aStream whose far end is a virtual device in this process: what the link writes goes into the
// device, what the device answers comes back through the stream's get procedure. The test sees every
// write call as it was made, can slip its own bytes in front of the device's output, hold the
// writes, mute the device or make reads fail.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "devlib/common/aStream.h"
#include "tools/vdev/VirtualDevice.h"

namespace enginetest {

class DeviceStream {
 public:
  explicit DeviceStream(vdev::DeviceConfig config = {});
  ~DeviceStream();
  DeviceStream(const DeviceStream&) = delete;
  DeviceStream& operator=(const DeviceStream&) = delete;

  // A new stream over this object; the link that takes it destroys it (this object must outlive it).
  aStream* MakeStream();
  // True once the stream's delete procedure ran.
  bool Deleted() const;

  vdev::VirtualDevice& device() { return device_; }

  // Bytes handed to the link before anything the device says.
  void Inject(const std::vector<uint8_t>& bytes);
  // Waits until every injected byte was read by the link (false after timeoutMs).
  bool WaitInjectedRead(int timeoutMs = 5000) const;
  // While muted the device's answers are thrown away.
  void SetMuted(bool muted);
  // From now on every read fails with this error (aErrNone: reads work again).
  void SetReadError(aErr error);
  // While held, a write call blocks until released.
  void HoldWrites(bool hold);
  // Waits until a write call is blocked by HoldWrites.
  bool WaitWriteHeld(int timeoutMs = 5000) const;

  // Every write call's bytes, in order (put calls count as one-byte writes).
  std::vector<std::vector<uint8_t>> Writes() const;
  // All bytes written, joined.
  std::vector<uint8_t> Written() const;
  // Waits until pred(Written()) holds (false after timeoutMs).
  template <typename Pred>
  bool WaitWritten(Pred pred, int timeoutMs = 5000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(JoinedLocked()); });
  }

 private:
  static aErr Get(uint8_t* byte, void* reference);
  static aErr Put(const uint8_t* byte, void* reference);
  static aErr Write(const uint8_t* data, uint64_t length, void* reference);
  static aErr Delete(void* reference);
  aErr Take(uint8_t* byte);
  aErr Give(const uint8_t* data, uint64_t length);
  std::vector<uint8_t> JoinedLocked() const;

  vdev::VirtualDevice device_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_.
  std::deque<uint8_t> injected_;
  std::deque<uint8_t> answers_;
  std::vector<std::vector<uint8_t>> writes_;
  bool muted_ = false;
  aErr readError_ = aErrNone;
  bool hold_ = false;
  bool writeHeld_ = false;
  bool deleted_ = false;
};

// Wire helpers.
std::vector<uint8_t> Wire(uint8_t address, std::vector<uint8_t> data);
// How many times needle occurs in haystack, at any offset.
size_t Count(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle);

}  // namespace enginetest
