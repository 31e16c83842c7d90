/*
 * Connects an aStream to an in-process virtual device: the four static callbacks cast the
 * reference back to this object and call Take for reads and Give for writes. Each read first ticks
 * the device with the current time and moves its output into the answer queue unless muted. It
 * then serves any injected bytes ahead of those answers. Each write is recorded as one entry
 * before the device receives it, and HoldWrites can park a writer until released. One mutex guards
 * every queue and flag, and one condition variable wakes all waiters on any change.
 */
#include "tests/devlib/common/engine/DeviceStream.h"

#include <algorithm>
#include <chrono>

namespace enginetest {
namespace {

// Steady-clock milliseconds give the device's Tick a time base that never goes backwards.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

DeviceStream::DeviceStream(vdev::DeviceConfig config) : device_(config) {}

DeviceStream::~DeviceStream() = default;

aStream* DeviceStream::MakeStream() {
  // Passing this as the reference is how the static callbacks reach this object.
  return aStream_Create(Get, Put, Write, Delete, this);
}

bool DeviceStream::Deleted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deleted_;
}

void DeviceStream::Inject(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  injected_.insert(injected_.end(), bytes.begin(), bytes.end());
}

bool DeviceStream::WaitInjectedRead(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // With a predicate, wait_for returns its final value: true at once if nothing is injected, false
  // if bytes remain after the timeout.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return injected_.empty(); });
}

void DeviceStream::SetMuted(bool muted) {
  std::lock_guard<std::mutex> lock(mutex_);
  muted_ = muted;
}

void DeviceStream::SetReadError(aErr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  readError_ = error;
}

// Releasing the hold must wake a Give blocked in changed_.wait, hence the notify after the flag
// changes.
void DeviceStream::HoldWrites(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
  }
  changed_.notify_all();
}

bool DeviceStream::WaitWriteHeld(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return writeHeld_; });
}

std::vector<std::vector<uint8_t>> DeviceStream::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::vector<uint8_t> DeviceStream::Written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return JoinedLocked();
}

std::vector<uint8_t> DeviceStream::JoinedLocked() const {
  std::vector<uint8_t> all;
  for (const auto& write : writes_) all.insert(all.end(), write.begin(), write.end());
  return all;
}

// The device is ticked and drained before mutex_ is taken. Its output is queued even while a read
// error is set, so those answers are served once reads work again.
aErr DeviceStream::Take(uint8_t* byte) {
  device_.Tick(NowMs());
  std::vector<uint8_t> output = device_.TakeOutput();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!muted_) answers_.insert(answers_.end(), output.begin(), output.end());
  if (readError_ != aErrNone) return readError_;
  // While any injected byte remains, it is read before any device answer.
  std::deque<uint8_t>& from = !injected_.empty() ? injected_ : answers_;
  // An empty source means no byte this call: aErrNotReady.
  if (from.empty()) return aErrNotReady;
  *byte = from.front();
  from.pop_front();
  // This also fires when an answer byte is read, since injected_ is then already empty, so
  // WaitInjectedRead waiters re-check.
  if (injected_.empty()) changed_.notify_all();
  return aErrNone;
}

// While held, the writer sets writeHeld_ and wakes WaitWriteHeld, then blocks until
// HoldWrites(false). The bytes are recorded only after release, and the device receives them
// outside the lock.
aErr DeviceStream::Give(const uint8_t* data, uint64_t length) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (hold_) {
      writeHeld_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
      writeHeld_ = false;
    }
    writes_.emplace_back(data, data + length);
  }
  changed_.notify_all();
  device_.Receive(data, static_cast<size_t>(length));
  return aErrNone;
}

aErr DeviceStream::Get(uint8_t* byte, void* reference) {
  return static_cast<DeviceStream*>(reference)->Take(byte);
}

// A put is recorded as its own one-byte write entry.
aErr DeviceStream::Put(const uint8_t* byte, void* reference) {
  return static_cast<DeviceStream*>(reference)->Give(byte, 1);
}

aErr DeviceStream::Write(const uint8_t* data, uint64_t length, void* reference) {
  return static_cast<DeviceStream*>(reference)->Give(data, length);
}

// Only sets a flag; this object and its device remain the test's to destroy.
aErr DeviceStream::Delete(void* reference) {
  auto* self = static_cast<DeviceStream*>(reference);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->deleted_ = true;
  return aErrNone;
}

// Frames a packet as an address byte, a data-length byte, then the data: Wire(0x08, {1}) gives 08
// 01 01.
std::vector<uint8_t> Wire(uint8_t address, std::vector<uint8_t> data) {
  std::vector<uint8_t> wire(data.size() + 2);
  wire[0] = address;
  wire[1] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), wire.begin() + 2);
  return wire;
}

// Every offset is tried, so overlapping matches each count: {1, 1} occurs twice in {1, 1, 1}. An
// empty needle counts 0.
size_t Count(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
  if (needle.empty() || haystack.size() < needle.size()) return 0;
  size_t count = 0;
  for (size_t at = 0; at + needle.size() <= haystack.size(); ++at) {
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(at))) ++count;
  }
  return count;
}

}  // namespace enginetest
