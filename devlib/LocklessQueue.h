// A fixed ring for one producer thread and one consumer thread, without a lock.
//
// The write index is stored only by the producer and the read index only by the consumer; an item
// is written before the index that publishes it is stored, and read before the index that frees
// its slot is stored (sequentially consistent atomics). One slot always stays empty so that equal
// indices mean "empty": at most N - 1 items are held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace Halvorix::Corvantis {

template <typename T, uint16_t N>
class LocklessQueue_SPSC {
  static_assert(N >= 2, "one slot always stays empty");

 public:
  // Producer only. False, leaving the queue as it was, when N - 1 items are held.
  bool push(const T& item) {
    const uint16_t write = write_.load();
    const uint16_t next = advance(write);
    if (next == read_.load()) return false;
    slots_[next] = item;
    write_.store(next);
    return true;
  }
  // Consumer only. False when empty.
  bool pop(T* item) {
    const uint16_t read = read_.load();
    if (read == write_.load()) return false;
    const uint16_t next = advance(read);
    *item = slots_[next];
    read_.store(next);
    return true;
  }
  static constexpr uint16_t capacity() { return N - 1; }

 private:
  static uint16_t advance(uint16_t index) { return index + 1 == N ? 0 : static_cast<uint16_t>(index + 1); }

  std::array<T, N> slots_{};
  std::atomic<uint16_t> write_{0};
  std::atomic<uint16_t> read_{0};
};

}  // namespace Halvorix::Corvantis
