// The device's view of the link's byte stream: packets back to back as address, data size, data.
//
// This is the device's own reader, written from the wire format and deliberately not shared with the host's
// packet assembler, so that the two sides can disagree in a test instead of agreeing on the same mistake.
//
// Addresses the device accepts:
//   - even, non-zero: an ordinary packet, data size 0 to 28;
//   - 0xAD (link control): always data size 0 (synchronisation request / module address query);
//   - 0xAF (route): always data size 1.
// Anything else where an address is due (0, another odd value) is a bad byte: it is counted and skipped, and the
// next byte is tried as an address. When a header turns out to be impossible (data size above 28, a control code
// with the wrong size), only the address byte is counted bad and the rejected byte is tried again as an address,
// so the device falls back into step with the host's 0xAD 0x00 requests as soon as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vdev {

constexpr uint8_t kLinkControlAddress = 0xAD;
constexpr uint8_t kRouteAddress = 0xAF;
constexpr size_t kMaxDataSize = 28;
constexpr size_t kMaxWireSize = kMaxDataSize + 2;

struct Packet {
  uint8_t address = 0;
  uint8_t dataSize = 0;
  uint8_t data[kMaxDataSize] = {};
};

// Appends the packet's wire form (address, data size, data) to out. dataSize must be at most 28.
void AppendWire(const Packet& packet, std::vector<uint8_t>& out);

// Builds a packet from an address and data bytes; more than 28 bytes are cut to 28.
Packet MakePacket(uint8_t address, std::initializer_list<uint8_t> data);
Packet MakePacket(uint8_t address, const std::vector<uint8_t>& data);

// Byte-by-byte reader. Not thread-safe; the device guards it.
class FrameReader {
 public:
  struct Result {
    bool complete = false;  // packet() now holds a whole packet
    uint32_t badBytes = 0;  // bytes discarded by this call (0, 1 or 2)
  };

  // Feeds one byte. After a complete packet the next byte starts a new one.
  Result Feed(uint8_t byte);
  const Packet& packet() const { return packet_; }
  // Drops a partly read packet; returns how many bytes it held (they count as bad).
  uint32_t Reset();
  bool InPacket() const { return state_ != State::kAddress; }

 private:
  enum class State { kAddress, kSize, kData };
  // Tries byte as an address; returns true when it is one.
  bool TakeAddress(uint8_t byte);

  State state_ = State::kAddress;
  Packet packet_;
  size_t filled_ = 0;  // data bytes read into packet_
};

}  // namespace vdev
