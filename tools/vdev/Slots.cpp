/*
 * Answers command 4 packets against the slots set up from the config, keyed by store << 8 | slot,
 * and keeps a map from handle to each open slot's mode, read position and count of read pieces.
 * Handle first checks the sub-command and exact packet length, leaving malformed packets
 * unanswered, then works either by slot (capacity, size, open) or by handle (read piece, write
 * piece, close). Error replies go through SendError, which reuses the request header. Configured
 * faults can drop an error code, a handle or a read reply, or skew a write sum.
 */
#include "tools/vdev/Slots.h"

#include <algorithm>

namespace vdev {
namespace {

enum SubCommand : uint8_t {
  kCapacity = 1,
  kSize = 2,
  kOpenRead = 3,
  kOpenWrite = 4,
  kReadPiece = 6,
  kWritePiece = 7,
  kClose = 8,
};
constexpr uint8_t kErrorBit = 0x80;

// Store is the high byte and slot the low one: store 2, slot 5 gives 0x0205.
uint16_t SlotKey(uint8_t store, uint8_t slot) {
  return static_cast<uint16_t>(store << 8 | slot);
}

}  // namespace

SlotStore::SlotStore(const DeviceConfig& config) : faults_(config.faults) {
  for (const SlotConfig& s : config.slots) slots_[SlotKey(s.store, s.slot)] = {s.capacity, s.contents};
}

std::optional<std::vector<uint8_t>> SlotStore::Contents(uint8_t store, uint8_t slot) const {
  const auto found = slots_.find(SlotKey(store, slot));
  if (found == slots_.end()) return std::nullopt;
  return found->second.contents;
}

void SlotStore::SendError(const Packet& packet, size_t headerSize, uint8_t code, Answer& answer) const {
  std::vector<uint8_t> data(packet.data, packet.data + headerSize);
  // Marks the error on the sub-command byte: a failed open read (3) replies with 0x83.
  data[1] |= kErrorBit;
  if (faults_.errorNoCode) {
    ++answer.faultsPlayed;
  } else {
    data.push_back(code);
  }
  answer.Send(packet.address, data);
  ++answer.errorReplies;
}

uint8_t SlotStore::NewHandle() {
  // Handles count up from 1 and wrap, skipping 255 and those in use (fewer than kMaxOpen are).
  for (;;) {
    const uint8_t handle = nextHandle_;
    // After 254 the counter goes to 0, so 255 is never produced and 0 can be handed out once the
    // handles have wrapped.
    nextHandle_ = static_cast<uint8_t>(nextHandle_ == 254 ? 0 : nextHandle_ + 1);
    if (open_.count(handle) == 0) return handle;
  }
}

void SlotStore::Handle(const Packet& packet, Answer& answer) {
  const uint8_t* d = packet.data;
  const uint8_t sub = packet.dataSize >= 2 ? d[1] : 0;
  const bool bySlot = sub >= kCapacity && sub <= kOpenWrite;
  const bool byHandle = sub >= kReadPiece && sub <= kClose;
  // Slot requests must be exactly 4 bytes, and read or close requests exactly 3. A write piece
  // needs at least 3, so one that carries no bytes is accepted.
  if ((!bySlot && !byHandle) || packet.dataSize < (bySlot ? 4 : 3) || (bySlot && packet.dataSize != 4) ||
      (byHandle && sub != kWritePiece && packet.dataSize != 3)) {
    answer.ignored = true;
    return;
  }

  if (bySlot) {
    const auto found = slots_.find(SlotKey(d[2], d[3]));
    if (found == slots_.end()) return SendError(packet, 4, kErrNotFound, answer);
    Slot& slot = found->second;
    std::vector<uint8_t> reply(d, d + 4);
    if (sub == kCapacity || sub == kSize) {
      const size_t value = sub == kCapacity ? slot.capacity : slot.contents.size();
      // Sent most significant byte first: a capacity of 300 goes out as 0x01 0x2C.
      reply.push_back(static_cast<uint8_t>(value >> 8));
      reply.push_back(static_cast<uint8_t>(value));
      answer.Send(packet.address, reply);
      return;
    }
    const uint16_t key = SlotKey(d[2], d[3]);
    for (const auto& [handle, open] : open_) {
      // A slot that is open under any handle, for reading or for writing, refuses a second open.
      if (open.key == key) return SendError(packet, 4, kErrBusy, answer);
    }
    if (open_.size() >= kMaxOpen) return SendError(packet, 4, kErrResource, answer);
    if (faults_.slotOpenShort) {
      // The reply lacks its handle, so the host cannot use the slot: it is not opened.
      ++answer.faultsPlayed;
      answer.Send(packet.address, reply);
      return;
    }
    const uint8_t handle = NewHandle();
    open_[handle] = OpenSlot{key, sub == kOpenWrite, 0, 0};
    // The slot is emptied only once the open has succeeded, so busy and resource errors leave its
    // contents alone.
    if (sub == kOpenWrite) slot.contents.clear();
    reply.push_back(handle);
    answer.Send(packet.address, reply);
    return;
  }

  const uint8_t handle = d[2];
  const auto found = open_.find(handle);
  if (found == open_.end()) return SendError(packet, 3, kErrNotFound, answer);
  OpenSlot& open = found->second;
  Slot& slot = slots_[open.key];
  std::vector<uint8_t> reply(d, d + 3);

  if (sub == kClose) {
    open_.erase(found);
    reply.push_back(0);
    answer.Send(packet.address, reply);
    return;
  }
  if (sub == kReadPiece) {
    if (open.writing) return SendError(packet, 3, kErrMode, answer);
    ++open.readPieces;
    // Only the Nth read piece goes unanswered. The position does not move, so a retry is counted
    // as N+1, is answered and reads the same bytes.
    if (faults_.slotTimeoutPiece != 0 && open.readPieces == faults_.slotTimeoutPiece) {
      ++answer.faultsPlayed;
      return;
    }
    if (open.position >= slot.contents.size()) return SendError(packet, 3, kErrEOF, answer);
    // With 60 bytes the pieces hold 25, 25 and 10, and the next read gets EOF.
    const size_t count = std::min(kMaxPiece, slot.contents.size() - open.position);
    const auto from = slot.contents.begin() + static_cast<std::ptrdiff_t>(open.position);
    reply.insert(reply.end(), from, from + static_cast<std::ptrdiff_t>(count));
    open.position += count;
    answer.Send(packet.address, reply);
    return;
  }

  // Write piece.
  if (!open.writing) return SendError(packet, 3, kErrMode, answer);
  const size_t count = size_t{packet.dataSize} - 3;
  // An overrun refuses the whole piece, and nothing is appended.
  if (slot.contents.size() + count > slot.capacity) return SendError(packet, 3, kErrOverrun, answer);
  uint8_t sum = 0;
  // The sum wraps modulo 256: bytes 200 and 100 give 44.
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + d[3 + i]);
  slot.contents.insert(slot.contents.end(), d + 3, d + 3 + count);
  // The bytes are already stored, so a skewed sum does not undo the write.
  if (faults_.slotBadSum) {
    ++answer.faultsPlayed;
    sum = static_cast<uint8_t>(sum + 1);
  }
  reply.push_back(sum);
  answer.Send(packet.address, reply);
}

}  // namespace vdev
