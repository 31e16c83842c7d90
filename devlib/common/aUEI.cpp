/*
 * Reads and writes big-endian payload fields and sorts incoming packets for entity messages.
 * aUEI_isNotUEIPayload matches data byte 0 against a fixed command list, and aUEI_isStreamPacket
 * builds on its negation plus the option and index bits. The sequence helpers read the last data
 * byte only through lastDataByte, which checks validity and size before indexing.
 */
#include "devlib/common/aUEI.h"

#include <cstring>

namespace {

// aUEI_isNotUEIPayload scans these 13 entries one by one against data byte 0.
constexpr uint8_t kNotUEICommands[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
// Stream packets carry more than this many data bytes.
constexpr uint8_t kStreamMinSize = 5;
// Full byte-payload packets.
constexpr uint8_t kFullSize = 28;
// aUEI_getBytesFullPacket treats this size as full too, alongside kFullSize.
constexpr uint8_t kFullSizeShort = 27;

// The last data byte of a valid packet that has data; false otherwise.
bool lastDataByte(const aPacket* packet, uint8_t* byte) {
  // The upper bound keeps the index inside data even when dataSize holds a larger value.
  if (!aVALIDPACKET(packet) || packet->dataSize == 0 || packet->dataSize > aPACKET_MAX_DATA) return false;
  *byte = packet->data[packet->dataSize - 1];
  return true;
}

}  // namespace

extern "C" {

uint16_t aUEI_RetrieveShort(const uint8_t* bytes) {
  if (bytes == nullptr) return 0;
  // Example: bytes 0x12 0x34 give 0x1234.
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint32_t aUEI_RetrieveInt(const uint8_t* bytes) {
  if (bytes == nullptr) return 0;
  // Each byte is widened before shifting, so a first byte of 0x80 lands in bit 31 without passing
  // through a signed int. Bytes 01 02 03 04 give 0x01020304.
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

aErr aUEI_StoreShort(uint8_t* bytes, uint16_t value) {
  if (bytes == nullptr) return aErrParam;
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value);
  return aErrNone;
}

aErr aUEI_StoreInt(uint8_t* bytes, uint32_t value) {
  if (bytes == nullptr) return aErrParam;
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
  return aErrNone;
}

aErr aUEI_ModifyIntBuffer(uint32_t* words, size_t count) {
  // A null buffer with count 0 is an empty conversion and succeeds.
  if (words == nullptr) return count == 0 ? aErrNone : aErrParam;
  for (size_t i = 0; i < count; ++i) {
    uint8_t bytes[4];
    // memcpy takes the word's bytes in memory order. On a little-endian host the stored bytes 01
    // 02 03 04 become 0x01020304, and on a big-endian host the word comes out unchanged.
    std::memcpy(bytes, &words[i], sizeof bytes);
    words[i] = aUEI_RetrieveInt(bytes);
  }
  return aErrNone;
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
  uint8_t last = 0;
  // Example: a last byte of 0x85 gives counter 5, and aUEI_getBytesContinue gives 0x80 for it,
  // meaning more packets follow.
  return lastDataByte(packet, &last) ? static_cast<uint8_t>(last & aUEI_SEQUENCE_MASK) : 0;
}

uint8_t aUEI_getBytesContinue(const aPacket* packet) {
  uint8_t last = 0;
  return lastDataByte(packet, &last) ? static_cast<uint8_t>(last & aUEI_SEQUENCE_CONTINUE) : 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
  return aVALIDPACKET(packet) && (packet->dataSize == kFullSize || packet->dataSize == kFullSizeShort);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
  if (!aVALIDPACKET(packet)) return false;
  if (packet->dataSize == 0) return true;  // no command byte: the address answer, for one
  for (uint8_t command : kNotUEICommands) {
    if (packet->data[0] == command) return true;
  }
  return false;
}

bool aUEI_isUEIPayload(const aPacket* packet) {
  return !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet) {
  // Requiring at least kStreamMinSize data bytes guarantees that data[1] and data[2] exist before
  // they are read below.
  if (!aVALIDPACKET(packet) || packet->dataSize < kStreamMinSize || packet->dataSize > aPACKET_MAX_DATA) return false;
  // Example: option 0x05 with index 0x41 is a stream packet, while option 0x45 has the get bit set
  // and is not.
  return aUEI_isUEIPayload(packet) && packet->data[1] < aUEI_OPTION_GET && (packet->data[2] & aUEI_INDEX_STREAM) != 0;
}

}  // extern "C"
