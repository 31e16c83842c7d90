/*
 * Keeps factory data blocks by type, seeded from the configuration, and serves multi-packet reads
 * and writes of them for the factory command. The second data byte carries the type in its low
 * four bits, plus a first-packet flag and a write flag; 0x20 on its own is the closing packet. One
 * transfer at a time is tracked in transfer_: read packets advance its position and write packets
 * gather data. The closing packet checks the byte count, stores a write and ends the transfer.
 */
#include "tools/vdev/FactoryData.h"

#include <algorithm>

namespace vdev {
namespace {

constexpr uint8_t kTypeMask = 0x0F;
constexpr uint8_t kFirstFlag = 0x40;
constexpr uint8_t kWriteFlag = 0x10;
constexpr uint8_t kClosing = 0x20;
constexpr uint8_t kErrorBit = 0x80;

}  // namespace

FactoryStore::FactoryStore(const DeviceConfig& config) : faults_(config.faults) {
  for (const FactoryConfig& f : config.factory) blocks_[f.type] = f.data;
}

std::optional<std::vector<uint8_t>> FactoryStore::Block(uint8_t type) const {
  const auto found = blocks_.find(type);
  if (found == blocks_.end()) return std::nullopt;
  return found->second;
}

void FactoryStore::SendError(const Packet& packet, uint8_t second, uint8_t code, Answer& answer) const {
  // Error replies set bit 7 of the second byte; errors on a closing packet use 0 there.
  std::vector<uint8_t> data = {kFactoryCommand, static_cast<uint8_t>(second | kErrorBit)};
  if (faults_.errorNoCode) {
    ++answer.faultsPlayed;
  } else {
    data.push_back(code);
  }
  answer.Send(packet.address, data);
  ++answer.errorReplies;
}

void FactoryStore::Handle(const Packet& packet, Answer& answer) {
  if (packet.dataSize < 2) {
    answer.ignored = true;
    return;
  }
  const uint8_t second = packet.data[1];
  const uint8_t type = second & kTypeMask;
  const uint8_t flags = second & ~kTypeMask;

  if (second == kClosing) {
    // The transfer ends on any closing packet, before the checks, so a failed close also throws it
    // away.
    const Transfer transfer = std::move(transfer_);
    transfer_ = Transfer{};
    if (packet.dataSize != 4) return SendError(packet, 0, kErrSize, answer);
    if (faults_.factoryError) {
      ++answer.faultsPlayed;
      return SendError(packet, 0, *faults_.factoryError, answer);
    }
    // The count is big-endian: bytes 0x01 0x2C mean 300, which is compared with the bytes read so
    // far or the bytes written.
    const size_t count = size_t{packet.data[2]} << 8 | packet.data[3];
    size_t moved = 0;
    if (transfer.kind == Transfer::Kind::kRead) moved = transfer.position;
    if (transfer.kind == Transfer::Kind::kWrite) moved = transfer.data.size();
    if (transfer.kind == Transfer::Kind::kNone) return SendError(packet, 0, kErrMode, answer);
    if (count != moved) return SendError(packet, 0, kErrSize, answer);
    // A write is stored only when the count matches.
    if (transfer.kind == Transfer::Kind::kWrite) blocks_[transfer.type] = transfer.data;
    answer.Send(packet.address, {kFactoryCommand, 0x00});
    return;
  }

  const bool first = (flags & kFirstFlag) != 0;
  const bool write = (flags & kWriteFlag) != 0;
  // Any flag other than first and write, such as 0x20 together with a type, gives kErrParam.
  if ((flags & ~(kFirstFlag | kWriteFlag)) != 0) return SendError(packet, type, kErrParam, answer);

  if (write) {
    if (first) {
      transfer_ = Transfer{};
      transfer_.kind = Transfer::Kind::kWrite;
      transfer_.type = type;
    } else if (transfer_.kind != Transfer::Kind::kWrite || transfer_.type != type) {
      return SendError(packet, type, kErrMode, answer);
    }
    const size_t count = size_t{packet.dataSize} - 2;
    // Going past kMaxBlock throws away the whole transfer.
    if (transfer_.data.size() + count > kMaxBlock) {
      transfer_ = Transfer{};
      return SendError(packet, type, kErrOverrun, answer);
    }
    transfer_.data.insert(transfer_.data.end(), packet.data + 2, packet.data + packet.dataSize);
    answer.Send(packet.address, {kFactoryCommand, type});
    return;
  }

  // Read requests carry nothing after the second byte.
  if (packet.dataSize != 2) return SendError(packet, type, kErrSize, answer);
  const auto found = blocks_.find(type);
  if (found == blocks_.end()) return SendError(packet, type, kErrNotFound, answer);
  if (first) {
    transfer_ = Transfer{};
    transfer_.kind = Transfer::Kind::kRead;
    transfer_.type = type;
  } else if (transfer_.kind != Transfer::Kind::kRead || transfer_.type != type) {
    return SendError(packet, type, kErrMode, answer);
  }
  const std::vector<uint8_t>& block = found->second;
  // Once the position is past the end of the block, the reply is only the two header bytes.
  const size_t start = std::min(block.size(), transfer_.position);
  const size_t count = std::min(kDataPerPacket, block.size() - start);
  std::vector<uint8_t> reply(2 + count);
  reply[0] = kFactoryCommand;
  reply[1] = type;
  const auto from = block.begin() + static_cast<std::ptrdiff_t>(start);
  std::copy(from, from + static_cast<std::ptrdiff_t>(count), reply.begin() + 2);
  transfer_.position += count;
  answer.Send(packet.address, reply);
}

}  // namespace vdev
