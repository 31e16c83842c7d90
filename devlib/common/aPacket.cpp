#include "devlib/common/aPacket.h"

#include <cstdlib>
#include <cstring>

namespace {

// A packet is complete once the address byte, the size byte and dataSize data bytes are in.
bool isComplete(const aPacket* packet) {
  return packet->fillCount == packet->dataSize + 2;
}

}  // namespace

extern "C" {

aPacket* aPacket_Create(void) {
  auto* packet = static_cast<aPacket*>(std::calloc(1, sizeof(aPacket)));
  if (packet == nullptr) return nullptr;
  packet->magic = aPACKET_MAGIC;
  return packet;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
  if (data == nullptr || length > aPACKET_MAX_DATA) return nullptr;
  aPacket* packet = aPacket_Create();
  if (packet == nullptr) return nullptr;
  packet->address = address;
  packet->dataSize = length;
  packet->fillCount = static_cast<uint8_t>(length + 2);
  std::memcpy(packet->data, data, length);
  return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
  if (!aVALIDPACKET(packet)) return nullptr;
  return aPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd) {
  if (cmd == nullptr) return aErrParam;
  if (!aVALIDPACKET(packet) || packet->dataSize < 1) return aErrPacket;
  *cmd = packet->data[0];
  return aErrNone;
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
  if (option == nullptr) return aErrParam;
  if (!aVALIDPACKET(packet) || packet->dataSize < 2) return aErrPacket;
  *option = packet->data[1] & 0x3F;
  return aErrNone;
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
  if (index == nullptr) return aErrParam;
  if (!aVALIDPACKET(packet) || packet->dataSize < 3) return aErrPacket;
  *index = packet->data[2] & 0x1F;
  return aErrNone;
}

aErr aPacket_Reset(aPacket* packet) {
  if (!aVALIDPACKET(packet)) return aErrParam;
  packet->fillCount = 0;
  packet->address = 0;
  packet->dataSize = 0;
  std::memset(packet->data, 0, sizeof packet->data);
  return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
  if (!aVALIDPACKET(packet)) return aErrParam;
  // The count stops at its ceiling so that a caller who keeps feeding without a reset keeps
  // getting aErrOverrun instead of wrapping back into the acceptable range.
  if (packet->fillCount <= aPACKET_MAX_WIRE) packet->fillCount++;
  if (packet->fillCount > aPACKET_MAX_WIRE) return aErrOverrun;

  if (packet->address == 0) {
    // Odd addresses are the host's link-control codes; they never come from a device.
    if (byte == 0 || (byte & 0x01) != 0) return aErrPacket;
    packet->address = byte;
    return aErrNone;
  }
  if (packet->dataSize == 0) {
    // A size byte of 0 leaves dataSize 0, so a stray fourth byte would be read as another size
    // byte; the fill count check below keeps it from being taken as data.
    if (packet->fillCount > 2) return aErrPacket;
    packet->dataSize = byte;
    return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
  }
  if (packet->dataSize > aPACKET_MAX_DATA || packet->fillCount > packet->dataSize + 2) return aErrPacket;
  packet->data[packet->fillCount - 3] = byte;
  return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
  return aVALIDPACKET(packet) && isComplete(packet);
}

aErr aPacket_GetWireBytes(const aPacket* packet, uint8_t* buffer, size_t capacity, size_t* length) {
  if (!aVALIDPACKET(packet) || buffer == nullptr || length == nullptr) return aErrParam;
  if (packet->dataSize > aPACKET_MAX_DATA) return aErrPacket;
  const size_t total = static_cast<size_t>(packet->dataSize) + 2;
  if (capacity < total) return aErrSize;
  buffer[0] = packet->address;
  buffer[1] = packet->dataSize;
  std::memcpy(buffer + 2, packet->data, packet->dataSize);
  *length = total;
  return aErrNone;
}

aErr aPacket_Destroy(aPacket** packet) {
  if (packet == nullptr || *packet == nullptr) return aErrParam;
  aPacket* record = *packet;
  *packet = nullptr;
  if (record->magic != aPACKET_MAGIC) return aErrParam;
  record->magic = 0;
  std::free(record);
  return aErrNone;
}

}  // extern "C"
