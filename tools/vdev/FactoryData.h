// Factory data blocks (command 0x5E), one per type 0 to 15.
//
//   read       0x5E, type (| 0x40 on the first request)  -> 0x5E, type, up to 26 data bytes
//   write      0x5E, type | 0x10 (| 0x40 on the first packet), up to 26 data bytes  -> 0x5E, type
//   closing    0x5E, 0x20, byte count (16 bits, most significant first)  -> 0x5E, 0x00
//   error      0x5E, the reply's second byte | 0x80, error code
//
// A read hands out the block in full packets of 26 data bytes and ends with a shorter one (no data bytes when
// the block is a multiple of 26 long); the host asks again while the packets come full. A write collects the
// data and replaces the block at the closing exchange, when the count there is the count received. The closing
// exchange ends the transfer either way; a count that differs from what was moved is answered with an error.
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

class FactoryStore {
 public:
  static constexpr size_t kDataPerPacket = 26;
  // Largest block a write may leave.
  static constexpr size_t kMaxBlock = 4096;

  explicit FactoryStore(const DeviceConfig& config);

  void Handle(const Packet& packet, Answer& answer);
  // A transfer in progress is dropped (the link was lost).
  void Reset() { transfer_ = Transfer{}; }

  // A block's contents; empty when there is none of that type.
  std::optional<std::vector<uint8_t>> Block(uint8_t type) const;

 private:
  struct Transfer {
    enum class Kind { kNone, kRead, kWrite } kind = Kind::kNone;
    uint8_t type = 0;
    size_t position = 0;        // read: bytes sent so far
    std::vector<uint8_t> data;  // write: bytes received so far
  };

  void SendError(const Packet& packet, uint8_t second, uint8_t code, Answer& answer) const;

  const Faults& faults_;
  std::map<uint8_t, std::vector<uint8_t>> blocks_;
  Transfer transfer_;
};

}  // namespace vdev
