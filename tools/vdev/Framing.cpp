/*
 * Writes packets out as wire bytes and reads the link stream back one byte at a time with a
 * three-state machine (address, size, data). packet_ and filled_ hold the packet being read; a
 * caller must take packet() once Feed reports it complete, because the next accepted address
 * resets it.
 */
#include "tools/vdev/Framing.h"

#include <algorithm>

namespace vdev {

void AppendWire(const Packet& packet, std::vector<uint8_t>& out) {
  // Sizes above 28 are cut so the size byte always matches the data bytes that follow.
  const size_t size = std::min<size_t>(packet.dataSize, kMaxDataSize);
  out.push_back(packet.address);
  out.push_back(static_cast<uint8_t>(size));
  out.insert(out.end(), packet.data, packet.data + size);
}

Packet MakePacket(uint8_t address, std::initializer_list<uint8_t> data) {
  Packet packet;
  packet.address = address;
  const size_t size = std::min(data.size(), kMaxDataSize);
  std::copy_n(data.begin(), size, packet.data);
  packet.dataSize = static_cast<uint8_t>(size);
  return packet;
}

Packet MakePacket(uint8_t address, const std::vector<uint8_t>& data) {
  Packet packet;
  packet.address = address;
  const size_t size = std::min(data.size(), kMaxDataSize);
  std::copy_n(data.begin(), size, packet.data);
  packet.dataSize = static_cast<uint8_t>(size);
  return packet;
}

bool FrameReader::TakeAddress(uint8_t byte) {
  // Ordinary addresses are even and non-zero; of the odd values only the two control addresses are
  // taken.
  const bool ordinary = byte != 0 && (byte & 1) == 0;
  if (!ordinary && byte != kLinkControlAddress && byte != kRouteAddress) return false;
  packet_ = Packet{};
  packet_.address = byte;
  filled_ = 0;
  state_ = State::kSize;
  return true;
}

FrameReader::Result FrameReader::Feed(uint8_t byte) {
  Result result;
  switch (state_) {
    case State::kAddress:
      if (!TakeAddress(byte)) result.badBytes = 1;
      return result;

    case State::kSize: {
      bool fits;
      if (packet_.address == kLinkControlAddress) {
        fits = byte == 0;
      } else if (packet_.address == kRouteAddress) {
        fits = byte == 1;
      } else {
        fits = byte <= kMaxDataSize;
      }
      if (!fits) {
        // The address byte was not the start of a packet after all; the rejected byte may be.
        state_ = State::kAddress;
        result.badBytes = 1;
        // e.g. 0x10 then 0x40: size 64 is too large, so 0x10 is counted bad and 0x40, being even,
        // starts a new header (1 bad byte); 0x10 then 0x41 discards both (2).
        if (!TakeAddress(byte)) result.badBytes = 2;
        return result;
      }
      packet_.dataSize = byte;
      if (byte == 0) {
        state_ = State::kAddress;
        result.complete = true;
      } else {
        state_ = State::kData;
      }
      return result;
    }

    case State::kData:
      // filled_ stays below dataSize, which was checked against 28 when the size byte was taken.
      packet_.data[filled_++] = byte;
      if (filled_ == packet_.dataSize) {
        state_ = State::kAddress;
        result.complete = true;
      }
      return result;
  }
  return result;
}

uint32_t FrameReader::Reset() {
  uint32_t held = 0;
  if (state_ == State::kSize) held = 1;
  // An address and a size byte plus the data bytes so far; in kSize only the address is held.
  if (state_ == State::kData) held = static_cast<uint32_t>(2 + filled_);
  state_ = State::kAddress;
  filled_ = 0;
  return held;
}

}  // namespace vdev
