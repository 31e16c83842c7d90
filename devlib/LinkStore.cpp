// Link: store slots (command 4) and factory data blocks (command 0x5E).
//
// Slots. Requests are 4, sub-command, then its bytes; replies repeat 4 and the sub-command, with
// bit 7 of the sub-command marking an error:
//   1 capacity, 2 size   store, slot      -> store, slot, 16-bit value           (data size 6)
//   3 open read, 4 write store, slot      -> store, slot, handle chosen by the device
//   6 read a piece       handle           -> handle, data bytes
//   7 write a piece      handle, <= 25 B  -> handle, 8-bit sum of the bytes       (data size 4)
//   8 close              handle           -> handle, error byte                   (data size 4)
// The error code of an error reply follows store and slot (sub-commands 1-4) or the handle (6-8).
//
// Factory data. Requests are 0x5E, then the block type in the low four bits with flags: 0x40 the
// first packet of a transfer, 0x10 a write packet; 0x20 alone is the closing exchange, which
// carries the byte count (16 bits). Replies repeat 0x5E and the low four bits of the request's
// second byte (0 for the closing exchange); bit 7 there marks an error whose code is the third
// byte. A read answers with full packets (28 data bytes: 26 of the block) until a shorter one ends
// the block; a write packet carries up to 26 bytes and is acknowledged with a 2-byte reply.
#include <algorithm>
#include <cstring>

#include "devlib/Link.h"
#include "devlib/PacketHelpers.h"
#include "devlib/common/aLink.h"

namespace Halvorix::Corvantis {

namespace {

constexpr uint8_t kSlotCommand = 4;
constexpr uint8_t kSlotCapacity = 1;
constexpr uint8_t kSlotSize = 2;
constexpr uint8_t kSlotOpenRead = 3;
constexpr uint8_t kSlotOpenWrite = 4;
constexpr uint8_t kSlotRead = 6;
constexpr uint8_t kSlotWrite = 7;
constexpr uint8_t kSlotClose = 8;
constexpr uint8_t kSlotError = 0x80;
constexpr size_t kSlotPiece = 25;
// Reply sizes: 4, sub-command, store, slot, then the 16-bit value; 4, sub-command, handle, a byte.
constexpr uint8_t kSlotQuantitySize = 6;
constexpr uint8_t kSlotHandleReplySize = 4;
// Replies to 1-4 carry their handle or error code after store and slot; replies to 6-8 after the
// handle.
constexpr uint8_t kSlotStoreFieldAt = 4;
constexpr uint8_t kSlotHandleFieldAt = 3;

constexpr uint8_t kFactoryCommand = 0x5E;
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryClose = 0x20;
constexpr uint8_t kFactoryTypeMask = 0x0F;
constexpr uint8_t kFactoryError = 0x80;
// Command and type bytes before the data of every factory packet.
constexpr uint8_t COMMAND_OVERHEAD = 2;
constexpr uint8_t kFactoryFullSize = aPACKET_MAX_DATA;
constexpr size_t kFactoryPiece = aPACKET_MAX_DATA - COMMAND_OVERHEAD;
constexpr uint8_t kFactoryAckSize = 2;
constexpr size_t kFactoryMaxLength = 0xFFFF;

// What a slot reply must repeat: the sub-command (with or without the error bit), then store and
// slot (sub-commands 1-4) or the handle (6-8).
struct SlotMatch {
  uint8_t subCommand;
  uint8_t first;
  uint8_t second;
};

uint8_t isSlotReply(const aPacket* packet, const void* reference) {
  const auto* match = static_cast<const SlotMatch*>(reference);
  if (packet->dataSize <= 3 || packet->dataSize > aPACKET_MAX_DATA) return 0;
  if (packet->data[0] != kSlotCommand || (packet->data[1] & ~kSlotError) != match->subCommand) return 0;
  if (packet->data[2] != match->first) return 0;
  return match->subCommand > kSlotOpenWrite || packet->data[3] == match->second ? 1 : 0;
}

bool isSlotError(const aPacket* reply) {
  return (reply->data[1] & kSlotError) != 0;
}

// The error code of a slot error reply, found at offset; a reply too short to carry it is a
// failure all the same.
aErr slotError(const aPacket* reply, uint8_t offset) {
  return reply->dataSize > offset ? replyError(reply->data[offset]) : aErrUnknown;
}

// A factory reply repeats the command and the low four bits of the request's second byte.
uint8_t isFactoryReply(const aPacket* packet, const void* reference) {
  const uint8_t expected = *static_cast<const uint8_t*>(reference);
  if (packet->dataSize < 1 || packet->dataSize > aPACKET_MAX_DATA || packet->data[0] != kFactoryCommand) return 0;
  return packet->dataSize < 2 || (packet->data[1] & ~kFactoryError) == expected ? 1 : 0;
}

bool isFactoryError(const aPacket* reply) {
  return reply->dataSize >= COMMAND_OVERHEAD && (reply->data[1] & kFactoryError) != 0;
}

aErr factoryError(const aPacket* reply) {
  return reply->dataSize > COMMAND_OVERHEAD ? replyError(reply->data[COMMAND_OVERHEAD]) : aErrUnknown;
}

uint8_t byteSum(const uint8_t* bytes, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

}  // namespace

aErr Link::slotExchange(uint8_t address, const uint8_t* request, uint8_t length, uint32_t timeoutMs, aPacket** reply) {
  PacketPtr packet(aPacket_CreateWithData(address, length, request));
  if (packet == nullptr) return aErrResource;
  const aErr result = aLink_PutPacket(linkNumber(), packet.get());
  if (result != aErrNone) return result;
  const SlotMatch match{request[1], request[2], length > 3 ? request[3] : uint8_t{0}};
  *reply = aLink_AwaitFirst(linkNumber(), isSlotReply, &match, timeoutMs);
  return *reply != nullptr ? aErrNone : aErrTimeout;
}

uint8_t Link::openSlot(uint8_t address, uint8_t subCommand, uint8_t store, uint8_t slot) {
  const uint8_t request[] = {kSlotCommand, subCommand, store, slot};
  aPacket* raw = nullptr;
  if (slotExchange(address, request, sizeof request, kSlotOpenTimeoutMs, &raw) != aErrNone) return kNoSlotHandle;
  PacketPtr reply(raw);
  // A reply without a handle byte opened nothing this host could name.
  if (isSlotError(reply.get()) || reply->dataSize <= kSlotStoreFieldAt) return kNoSlotHandle;
  return reply->data[kSlotStoreFieldAt];
}

aErr Link::closeSlot(uint8_t address, uint8_t handle) {
  const uint8_t request[] = {kSlotCommand, kSlotClose, handle};
  aPacket* raw = nullptr;
  const aErr result = slotExchange(address, request, sizeof request, kReplyTimeoutMs, &raw);
  if (result != aErrNone) return result;
  PacketPtr reply(raw);
  if (reply->dataSize != kSlotHandleReplySize) return aErrIO;
  return isSlotError(reply.get()) ? slotError(reply.get(), kSlotHandleFieldAt) : aErrNone;
}

aErr Link::slotQuantity(uint8_t address, uint8_t subCommand, uint8_t store, uint8_t slot, size_t* value) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(address)) return aErrPacket;
  if (value == nullptr) return aErrParam;
  const uint8_t request[] = {kSlotCommand, subCommand, store, slot};
  aPacket* raw = nullptr;
  const aErr result = slotExchange(address, request, sizeof request, kReplyTimeoutMs, &raw);
  if (result != aErrNone) return result;
  PacketPtr reply(raw);
  if (isSlotError(reply.get())) return slotError(reply.get(), kSlotStoreFieldAt);
  if (reply->dataSize != kSlotQuantitySize) return aErrUnknown;
  *value = aUEI_RetrieveShort(reply->data + kSlotStoreFieldAt);
  return aErrNone;
}

aErr Link::storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity) {
  return slotQuantity(address, kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size) {
  return slotQuantity(address, kSlotSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(address)) return aErrPacket;
  if (data == nullptr && length > 0) return aErrParam;
  const uint8_t handle = openSlot(address, kSlotOpenWrite, store, slot);
  if (handle == kNoSlotHandle) return aErrMedia;

  aErr result = aErrNone;
  for (size_t offset = 0; offset < length && result == aErrNone; offset += kSlotPiece) {
    const size_t piece = std::min(kSlotPiece, length - offset);
    uint8_t request[aPACKET_MAX_DATA] = {kSlotCommand, kSlotWrite, handle};
    std::memcpy(request + 3, data + offset, piece);
    aPacket* raw = nullptr;
    result = slotExchange(address, request, static_cast<uint8_t>(3 + piece), kReplyTimeoutMs, &raw);
    if (result != aErrNone) break;
    PacketPtr reply(raw);
    if (isSlotError(reply.get())) {
      result = slotError(reply.get(), kSlotHandleFieldAt);
    } else if (reply->dataSize == kSlotHandleReplySize && reply->data[3] != byteSum(data + offset, piece)) {
      result = aErrIO;
    }
  }
  const aErr closed = closeSlot(address, handle);
  return result != aErrNone ? result : closed;
}

aErr Link::unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, size_t size, size_t* count) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(address)) return aErrPacket;
  if (count == nullptr || (buffer == nullptr && size > 0)) return aErrParam;
  *count = 0;
  size_t contents = 0;
  aErr result = storeSlotSize(address, store, slot, &contents);
  if (result != aErrNone) return result;
  const uint8_t handle = openSlot(address, kSlotOpenRead, store, slot);
  if (handle == kNoSlotHandle) return aErrMedia;

  const size_t wanted = std::min(size, contents);
  size_t read = 0;
  while (read < wanted) {
    const uint8_t request[] = {kSlotCommand, kSlotRead, handle};
    aPacket* raw = nullptr;
    result = slotExchange(address, request, sizeof request, kReplyTimeoutMs, &raw);
    if (result != aErrNone) break;
    PacketPtr reply(raw);
    if (isSlotError(reply.get())) {
      result = slotError(reply.get(), kSlotHandleFieldAt);
      break;
    }
    const size_t piece = std::min<size_t>(reply->dataSize - kSlotHandleFieldAt, wanted - read);
    std::memcpy(buffer + read, reply->data + kSlotHandleFieldAt, piece);
    read += piece;
  }
  const aErr closed = closeSlot(address, handle);
  *count = read;
  if (result != aErrNone) return result;
  if (closed != aErrNone) return closed;
  return size < contents ? aErrOverrun : aErrNone;
}

aErr Link::factoryExchange(uint8_t address, const uint8_t* request, uint8_t length, aPacket** reply) {
  PacketPtr packet(aPacket_CreateWithData(address, length, request));
  if (packet == nullptr) return aErrResource;
  const aErr result = aLink_PutPacket(linkNumber(), packet.get());
  if (result != aErrNone) return result;
  const uint8_t expected = request[1] & kFactoryTypeMask;
  *reply = aLink_AwaitFirst(linkNumber(), isFactoryReply, &expected, kReplyTimeoutMs);
  return *reply != nullptr ? aErrNone : aErrTimeout;
}

aErr Link::factoryClose(uint8_t address, size_t total) {
  const uint8_t request[] = {kFactoryCommand, kFactoryClose, static_cast<uint8_t>(total >> 8),
                             static_cast<uint8_t>(total)};
  aPacket* raw = nullptr;
  const aErr result = factoryExchange(address, request, sizeof request, &raw);
  if (result != aErrNone) return result;
  PacketPtr reply(raw);
  if (reply->dataSize < COMMAND_OVERHEAD) return aErrUnknown;
  return isFactoryError(reply.get()) ? factoryError(reply.get()) : aErrNone;
}

aErr Link::getFactoryData(uint8_t address, uint8_t type, uint8_t* buffer, size_t size, size_t* count) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(address)) return aErrPacket;
  if (type > kFactoryTypeMask || count == nullptr || (buffer == nullptr && size > 0)) return aErrParam;
  *count = 0;
  size_t total = 0;
  bool first = true;
  aErr result = aErrNone;
  uint8_t replySize = 0;
  do {
    const uint8_t request[] = {kFactoryCommand, static_cast<uint8_t>(type | (first ? kFactoryFirst : 0))};
    first = false;
    aPacket* raw = nullptr;
    result = factoryExchange(address, request, sizeof request, &raw);
    if (result != aErrNone) break;
    PacketPtr reply(raw);
    replySize = reply->dataSize;
    if (replySize < COMMAND_OVERHEAD) {
      result = aErrUnknown;
      break;
    }
    const size_t data = replySize - COMMAND_OVERHEAD;
    // The block must stay below the buffer's size: reaching it counts as an overrun.
    if (total + data >= size) {
      result = aErrOverrun;
      break;
    }
    if (isFactoryError(reply.get())) {
      result = factoryError(reply.get());
      break;
    }
    std::memcpy(buffer + total, reply->data + COMMAND_OVERHEAD, data);
    total += data;
  } while (replySize == kFactoryFullSize);
  if (result == aErrNone) result = factoryClose(address, total);
  *count = total;
  return result;
}

aErr Link::setFactoryData(uint8_t address, uint8_t type, const uint8_t* data, size_t length) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(address)) return aErrPacket;
  if (type > kFactoryTypeMask || (data == nullptr && length > 0) || length > kFactoryMaxLength) return aErrParam;
  size_t sent = 0;
  bool first = true;
  // An empty block is still announced with one first packet, so the device learns its type.
  do {
    const size_t piece = std::min(kFactoryPiece, length - sent);
    uint8_t request[aPACKET_MAX_DATA] = {kFactoryCommand,
                                         static_cast<uint8_t>(type | kFactoryWrite | (first ? kFactoryFirst : 0))};
    first = false;
    if (piece > 0) std::memcpy(request + COMMAND_OVERHEAD, data + sent, piece);
    aPacket* raw = nullptr;
    const aErr result = factoryExchange(address, request, static_cast<uint8_t>(COMMAND_OVERHEAD + piece), &raw);
    if (result != aErrNone) return result;
    PacketPtr reply(raw);
    if (isFactoryError(reply.get())) return factoryError(reply.get());
    if (reply->dataSize != kFactoryAckSize) return aErrSize;
    sent += piece;
  } while (sent < length);
  return factoryClose(address, length);
}

}  // namespace Halvorix::Corvantis
