// Packets as a host writes them, for the vdev tests: written here from the wire form, apart from the device's
// own code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vdevtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// One packet: address, data size, data.
inline Bytes Wire(uint8_t address, const Bytes& data) {
  Bytes out = {address, static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// size bytes of a pattern that does not repeat within 256 bytes.
inline Bytes Counting(size_t size, uint8_t seed = 0) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

inline std::string HexText(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// The packets of a byte-payload set: up to 24 bytes a packet, then the sequence byte (a counter from 0, modulo
// 128, with bit 7 while more packets follow); an empty value is one packet with sequence byte 0.
inline Bytes BytesSet(uint8_t address, uint8_t command, uint8_t option, uint8_t index, const Bytes& value) {
  Bytes wire;
  size_t sent = 0;
  int counter = 0;
  do {
    const size_t chunk = std::min<size_t>(24, value.size() - sent);
    const bool more = sent + chunk < value.size();
    Bytes data = {command, static_cast<uint8_t>(option | 0x80), static_cast<uint8_t>(index | 0x20)};
    data.insert(data.end(), value.begin() + static_cast<std::ptrdiff_t>(sent),
                value.begin() + static_cast<std::ptrdiff_t>(sent + chunk));
    data.push_back(static_cast<uint8_t>((more ? 0x80 : 0) | (counter & 0x7F)));
    wire = Cat({wire, Wire(address, data)});
    sent += chunk;
    ++counter;
  } while (sent < value.size());
  return wire;
}

// The data of each packet in a stream from one address; false when the stream does not split into whole packets
// from that address.
inline bool SplitPackets(const Bytes& stream, uint8_t address, std::vector<Bytes>& packets) {
  packets.clear();
  size_t pos = 0;
  while (pos < stream.size()) {
    if (pos + 2 > stream.size() || stream[pos] != address) return false;
    const size_t size = stream[pos + 1];
    if (pos + 2 + size > stream.size()) return false;
    packets.push_back(Slice(stream, pos + 2, pos + 2 + size));
    pos += 2 + size;
  }
  return true;
}

}  // namespace vdevtest
