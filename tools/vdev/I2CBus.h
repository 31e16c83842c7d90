// The bus behind the I2C entity (command 8) and the devices on it.
//
//   read      8, index, address | 1, length (at most 23), speed (0-3)
//             -> 8, index, address | 1, count, status, count data bytes
//   write     8, index, address, length (at most 23), speed, length data bytes
//             -> 8, index, address, 0, status
//   pull-up   8, index, 1, 0 or 1  -> 8, index, 1, 0, status
//
// The status byte is 0 on success; with bit 7 set it carries an error code in bits 0-6 (0x83: no device
// answered at the address). A device's memory is addressed by a register pointer: the first byte of a write sets
// it, the bytes after it are written from there, and reads go on from there; both wrap at the end of the memory.
// A device without memory acknowledges every write (a module behind a router does that for the bus scan's
// two-byte write) and reads as zeros.
//
// Not thread-safe; the device guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tools/vdev/DeviceConfig.h"
#include "tools/vdev/Entities.h"
#include "tools/vdev/Protocol.h"

namespace vdev {

class I2CBus {
 public:
  // Largest transfer one packet carries either way.
  static constexpr uint8_t kMaxTransfer = 23;

  explicit I2CBus(const DeviceConfig& config);

  // A command 8 packet addressed to the device. The bus answers for every I2C entity index the device has.
  void Handle(const Packet& packet, const EntityModel& entities, Answer& answer);

  bool PullUp() const { return pullUp_; }
  // The memory of the device at a write address; empty when there is none.
  std::optional<std::vector<uint8_t>> Memory(uint8_t address) const;

 private:
  struct Device {
    std::vector<uint8_t> memory;
    size_t pointer = 0;
  };

  const Faults& faults_;
  std::map<uint8_t, Device> devices_;  // by write address
  bool pullUp_ = false;
};

}  // namespace vdev
