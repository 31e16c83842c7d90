// The store slots (command 4): a slot is named by store and slot number; an open slot by a one-byte handle the
// device chooses (255 is never handed out).
//
//   1 capacity     4, 1, store, slot   -> 4, 1, store, slot, capacity (16 bits, most significant first)
//   2 size         4, 2, store, slot   -> 4, 2, store, slot, size (16 bits)
//   3 open read    4, 3, store, slot   -> 4, 3, store, slot, handle
//   4 open write   4, 4, store, slot   -> 4, 4, store, slot, handle (the slot is emptied)
//   6 read piece   4, 6, handle        -> 4, 6, handle, up to 25 bytes from where the last piece ended
//   7 write piece  4, 7, handle, bytes -> 4, 7, handle, 8-bit sum of the bytes (appended to the slot)
//   8 close        4, 8, handle        -> 4, 8, handle, 0
//
// An error reply sets bit 7 of the sub-command and carries the error code after store and slot (1 to 4) or
// after the handle (6 to 8). Other sub-commands and packets too short to name their slot or handle are not
// answered.
//
// Not thread-safe; the device guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tools/vdev/DeviceConfig.h"
#include "tools/vdev/Protocol.h"

namespace vdev {

class SlotStore {
 public:
  static constexpr size_t kMaxPiece = 25;
  static constexpr size_t kMaxOpen = 8;
  static constexpr uint8_t kNoHandle = 255;

  explicit SlotStore(const DeviceConfig& config);

  void Handle(const Packet& packet, Answer& answer);
  // Every open slot is closed (the link was lost).
  void Reset() { open_.clear(); }

  // A slot's contents; empty when there is no such slot.
  std::optional<std::vector<uint8_t>> Contents(uint8_t store, uint8_t slot) const;
  size_t OpenCount() const { return open_.size(); }

 private:
  struct Slot {
    uint16_t capacity = 0;
    std::vector<uint8_t> contents;
  };
  struct OpenSlot {
    uint16_t key = 0;  // store << 8 | slot
    bool writing = false;
    size_t position = 0;      // next byte a read piece sends
    uint32_t readPieces = 0;  // read pieces asked for so far
  };

  void SendError(const Packet& packet, size_t headerSize, uint8_t code, Answer& answer) const;
  uint8_t NewHandle();

  const Faults& faults_;
  std::map<uint16_t, Slot> slots_;    // by store << 8 | slot
  std::map<uint8_t, OpenSlot> open_;  // by handle
  uint8_t nextHandle_ = 1;
};

}  // namespace vdev
