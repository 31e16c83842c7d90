// Link: entity messages (requests, replies, byte payloads).
#include <algorithm>
#include <cstring>
#include <memory>

#include "devlib/Link.h"
#include "devlib/PacketHelpers.h"
#include "devlib/common/aLink.h"

namespace Halvorix::Corvantis {

namespace {

// Data sizes of the reply kinds.
constexpr uint8_t kVoidSize = aUEI_HEADER_SIZE;
constexpr uint8_t kByteSize = aUEI_HEADER_SIZE + 1;
constexpr uint8_t kShortSize = aUEI_HEADER_SIZE + 2;
constexpr uint8_t kIntSize = aUEI_HEADER_SIZE + 4;

aErr put(uint32_t number, uint8_t module, const uint8_t* bytes, uint8_t size) {
  PacketPtr packet(aPacket_CreateWithData(module, size, bytes));
  if (packet == nullptr) return aErrResource;
  return aLink_PutPacket(number, packet.get());
}

// Writes the value of a one-packet kind after *size bytes; false for another kind.
bool appendValue(const uei& message, uint8_t* bytes, uint8_t* size) {
  switch (message.type) {
    case UEI_VOID:
      return true;
    case UEI_BYTE:
      bytes[(*size)++] = message.value.byteVal;
      return true;
    case UEI_SHORT:
      aUEI_StoreShort(bytes + *size, message.value.shortVal);
      *size += 2;
      return true;
    case UEI_INT:
      aUEI_StoreInt(bytes + *size, message.value.intVal);
      *size += 4;
      return true;
    default:
      return false;
  }
}

// Module, data size, command, option and index (bits 0-4) of the awaited reply.
bool headerMatches(const aPacket* packet, const uei* message) {
  return packet->address == message->module && packet->dataSize >= aUEI_HEADER_SIZE &&
         packet->dataSize <= aPACKET_MAX_DATA && packet->data[0] == message->command &&
         packet->data[1] == message->option &&
         (packet->data[2] & aUEI_INDEX_MASK) == (message->index & aUEI_INDEX_MASK);
}

// Turns the awaited reply into an error reply carrying code.
void markError(uei* message, uint8_t indexByte, uint8_t code) {
  message->index = static_cast<uint8_t>(indexByte | aUEI_INDEX_ERROR);
  message->value.byteVal = code;
}

// An error reply is taken with its code; one without a code byte is a failure all the same.
void takeError(const aPacket* packet, uei* message) {
  markError(message, packet->data[2],
            packet->dataSize > aUEI_HEADER_SIZE ? packet->data[aUEI_HEADER_SIZE] : uint8_t{aErrUnknown});
}

}  // namespace

aErr Link::sendUEI(const uei& message) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(message.module)) return aErrPacket;
  uint8_t bytes[aPACKET_MAX_DATA] = {message.command, message.option, message.index};
  uint8_t size = aUEI_HEADER_SIZE;
  if (message.type != UEI_BYTES) {
    if (!appendValue(message, bytes, &size)) return aErrParam;
    return put(linkNumber(), message.module, bytes, size);
  }

  // A byte payload: packets of up to 24 bytes and a sequence byte, one after the other without
  // waiting; an empty payload is one packet holding only the sequence byte.
  if (message.length > 0 && message.value.data == nullptr) return aErrParam;
  uint64_t sent = 0;
  uint8_t counter = 0;
  do {
    const uint64_t chunk = std::min<uint64_t>(message.length - sent, aUEI_BYTES_PER_PACKET);
    const bool more = sent + chunk < message.length;
    if (chunk > 0) std::memcpy(bytes + aUEI_HEADER_SIZE, message.value.data + sent, chunk);
    bytes[aUEI_HEADER_SIZE + chunk] = static_cast<uint8_t>((more ? aUEI_SEQUENCE_CONTINUE : 0) | counter);
    const aErr result = put(linkNumber(), message.module, bytes, static_cast<uint8_t>(aUEI_HEADER_SIZE + chunk + 1));
    if (result != aErrNone) return result;
    sent += chunk;
    counter = static_cast<uint8_t>((counter + 1) & aUEI_SEQUENCE_MASK);
  } while (sent < message.length);
  return aErrNone;
}

aErr Link::sendUEI(const uei& message, uint8_t subindex) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(message.module)) return aErrPacket;
  uint8_t bytes[aPACKET_MAX_DATA] = {message.command, message.option, message.index, subindex};
  uint8_t size = aUEI_HEADER_SIZE + 1;
  if (!appendValue(message, bytes, &size)) return aErrParam;
  return put(linkNumber(), message.module, bytes, size);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* message,
                      aPacketFilter filter, uint32_t timeoutMs) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(module)) return aErrPacket;
  if (message == nullptr) return aErrParam;
  message->module = module;
  message->command = command;
  message->option = option;
  message->index = index;
  if (timeoutMs == 0) {
    const bool large = message->type == UEI_BYTES && message->length > kLargePayloadBytes;
    timeoutMs = large ? kLargePayloadTimeoutMs : kReplyTimeoutMs;
  }
  // The filter writes what it finds into the caller's message; it runs on this thread.
  PacketPtr reply(aLink_AwaitFirst(linkNumber(), filter != nullptr ? filter : sUEIFilter, message, timeoutMs));
  return reply != nullptr ? aErrNone : aErrTimeout;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(module)) return aErrPacket;
  uei pattern{};
  pattern.module = module;
  pattern.command = command;
  pattern.option = option;
  pattern.index = index;
  aLink_DrainPackets(linkNumber(), sUEIFilter, &pattern);
  return aErrNone;
}

uint8_t Link::sUEIFilter(const aPacket* packet, const void* reference) {
  auto* message = static_cast<uei*>(const_cast<void*>(reference));
  if (message == nullptr || !headerMatches(packet, message)) return 0;
  if ((packet->data[2] & aUEI_INDEX_ERROR) != 0) {
    takeError(packet, message);
    return 1;
  }
  const uint8_t* value = packet->data + aUEI_HEADER_SIZE;
  switch (packet->dataSize) {
    case kVoidSize:
      message->type = UEI_VOID;
      break;
    case kByteSize:
      message->type = UEI_BYTE;
      message->value.byteVal = value[0];
      break;
    case kShortSize:
      message->type = UEI_SHORT;
      message->value.shortVal = aUEI_RetrieveShort(value);
      break;
    case kIntSize:
      message->type = UEI_INT;
      message->value.intVal = aUEI_RetrieveInt(value);
      break;
    default:  // a size that announces no kind of value
      break;
  }
  return 1;
}

uint8_t Link::sUEIBytesFilter(const aPacket* packet, const void* reference) {
  auto* message = static_cast<uei*>(const_cast<void*>(reference));
  if (message == nullptr || !headerMatches(packet, message)) return 0;
  if ((packet->data[2] & aUEI_INDEX_ERROR) != 0) {
    takeError(packet, message);
    return 1;
  }
  // Without a sequence byte there is no telling where the payload ends.
  if (packet->dataSize < kByteSize) {
    markError(message, packet->data[2], aErrPacket);
    return 1;
  }
  const uint8_t last = packet->data[packet->dataSize - 1];
  // Another packet of the series: it stays queued for the wait that expects it.
  if ((last & aUEI_SEQUENCE_MASK) != message->sequence) return 0;
  const uint64_t payload = packet->dataSize - kByteSize;
  if (message->received == nullptr || (payload > 0 && message->value.buffer == nullptr)) {
    markError(message, packet->data[2], aErrParam);
    return 1;
  }
  if (*message->received + payload > message->length) {
    markError(message, packet->data[2], aErrMemory);
    return 1;
  }
  if (payload > 0) std::memcpy(message->value.buffer, packet->data + aUEI_HEADER_SIZE, payload);
  message->value.buffer += payload;
  *message->received += payload;
  message->sequence = static_cast<uint8_t>(last & aUEI_SEQUENCE_MASK);
  message->more = static_cast<uint8_t>(last & aUEI_SEQUENCE_CONTINUE);
  return 1;
}

}  // namespace Halvorix::Corvantis
