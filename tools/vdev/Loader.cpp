/*
 * Emulates the loader side of the upgrade command and the image it accumulates. Handle dispatches
 * by sub-command. INIT arms a new transfer, PREPARE opens a block by address, and DATA feeds the
 * open block: directly while the firmware runs, or through a unit that WRITE commits while the
 * loader runs. SUM reads and resets the byte sum, and LOAD or REBOOT request restarts that the
 * device reports back through Restarted. Answered then reshapes whatever reply was sent, and each
 * fault fires by its own occasion counter.
 */
#include "tools/vdev/Loader.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vdev {
namespace {

void PutInt(std::vector<uint8_t>& out, uint32_t value) {
  // Big-endian: 0x01020304 is pushed as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t GetInt(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

bool Plays(const std::optional<Occasions>& fault, uint32_t occasion, Answer& answer) {
  // A fault plays only when configured and its occasions cover this count; each play is tallied in
  // faultsPlayed.
  if (!fault || !fault->Covers(occasion)) return false;
  ++answer.faultsPlayed;
  return true;
}

bool Plays(const std::optional<Faults::Status>& fault, uint32_t occasion, Answer& answer) {
  if (!fault || !fault->when.Covers(occasion)) return false;
  ++answer.faultsPlayed;
  return true;
}

}  // namespace

std::vector<uint8_t> ImageDump(const std::vector<ImageBlock>& loaderBlocks,
                               const std::vector<ImageBlock>& firmwareBlocks) {
  std::vector<uint8_t> dump(kImageDumpMagic, kImageDumpMagic + sizeof kImageDumpMagic - 1);
  // A big-endian block count comes after the magic, then loader blocks before firmware blocks.
  PutInt(dump, static_cast<uint32_t>(loaderBlocks.size() + firmwareBlocks.size()));
  for (const auto* blocks : {&loaderBlocks, &firmwareBlocks}) {
    for (const ImageBlock& block : *blocks) {
      // Type in bits 0-4, flags in bits 5-7; e.g. type 1 with flags 2 gives 0x41.
      dump.push_back(static_cast<uint8_t>((block.type & 0x1F) | (block.flags & 0x07) << 5));
      // The length counts the 4-byte address too: a 100-byte block records 104.
      PutInt(dump, static_cast<uint32_t>(block.bytes.size() + 4));
      PutInt(dump, block.address);
      dump.insert(dump.end(), block.bytes.begin(), block.bytes.end());
    }
  }
  return dump;
}

bool WriteImageDump(const std::string& path, const std::vector<uint8_t>& dump) {
  // A reader never sees half a dump: the whole file is written beside the old one and renamed over it.
  const std::string temporary = path + ".tmp";
  FILE* file = fopen(temporary.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = fwrite(dump.data(), 1, dump.size(), file) == dump.size();
  if (fclose(file) != 0 || !written) {
    // A short write or failed close removes the partial file; a failed rename returns false and
    // leaves it in place.
    unlink(temporary.c_str());
    return false;
  }
  return rename(temporary.c_str(), path.c_str()) == 0;
}

Loader::Loader(const DeviceConfig& config)
    : config_(config), faults_(config.faults), inLoader_(config.startInLoader) {}

void Loader::Handle(const Packet& packet, Answer& answer) {
  if (packet.dataSize < 2) {
    answer.ignored = true;
    return;
  }
  const uint8_t sub = packet.data[1];
  switch (sub) {
    case kInit:
      Init(packet, answer);
      break;
    case kData:
      Data(packet, answer);
      break;
    case kLoad:
      Load(packet, answer);
      break;
    case kPrepare:
      Prepare(packet, answer);
      break;
    case kSum:
      Sum(packet, answer);
      break;
    case kWrite:
      Write(packet, answer);
      break;
    case kReboot:
      // Returns without Answered, since a reboot sends no reply.
      return Reboot(answer);
    default:
      // Status (7) is the loader's own reply; other sub-commands mean nothing to it.
      answer.ignored = true;
      return;
  }
  Answered(sub, answer);
}

void Loader::Answered(uint8_t sub, Answer& answer) {
  if (sub > kDataOption || answer.now.empty()) return;  // nothing answered now (a dropped link, a late reply)
  // Counts start at 1, so occasion 1 is the first answer of that kind.
  const uint32_t occasion = ++answers_[sub];
  const uint32_t anyOccasion = ++allAnswers_;
  for (const Faults::ForeignReply& fault : faults_.foreignReplies) {
    // A fault with a sub fires on that sub's own count, one without on the count of all answers;
    // only the first match applies.
    if (fault.sub ? *fault.sub != sub || !fault.when.Covers(occasion) : !fault.when.Covers(anyOccasion)) continue;
    // Another module's voice: what a host that takes replies by their bytes alone would take for the answer.
    answer.now.back().address = fault.address;
    ++answer.faultsPlayed;
    break;
  }
  // Copied after the address change, so duplicates and the saved last replies carry the foreign
  // address too.
  const Packet reply = answer.now.back();
  auto plays = [&](const std::vector<Faults::Reply>& faults, std::optional<uint8_t>* of) {
    for (const Faults::Reply& fault : faults) {
      if (fault.sub != sub || !fault.when.Covers(occasion)) continue;
      if (of != nullptr) *of = fault.of;
      ++answer.faultsPlayed;
      return true;
    }
    return false;
  };
  if (std::optional<uint8_t> of; plays(faults_.staleReplies, &of)) {
    // An earlier reply comes again just before the answer: what a host that took replies by their kind alone
    // would take for the answer.
    const std::optional<Packet>& earlier = of ? lastReplyTo_[*of] : lastReply_;
    if (earlier) answer.now.insert(answer.now.begin(), *earlier);
  }
  if (plays(faults_.duplicateReplies, nullptr)) answer.now.push_back(reply);
  lastReply_ = reply;
  lastReplyTo_[sub] = reply;
}

void Loader::Status(uint8_t address, std::vector<uint8_t> tail, Answer& answer) const {
  std::vector<uint8_t> reply = {kUpgradeCommand, kStatus};
  reply.insert(reply.end(), tail.begin(), tail.end());
  // A status whose first byte is non-zero, or an empty one, counts as an error reply.
  if (tail.empty() || tail[0] != 0) ++answer.errorReplies;
  answer.Send(address, reply);
}

void Loader::Init(const Packet& packet, Answer& answer) {
  ForgetTransfer();
  // A transfer begins: its first PREPARE drops the blocks of an earlier one (loader blocks while the firmware runs;
  // firmware blocks while the loader runs, which never takes a loader: it runs from where one would be written).
  // An INIT that only asks who answers changes nothing held.
  startOver_ = true;
  std::vector<uint8_t> reply = {kUpgradeCommand, kInit};
  // Load base as 4 big-endian bytes, then which side is running.
  PutInt(reply, config_.loadBase);
  reply.push_back(inLoader_ ? kStateLoader : kStateFirmware);
  answer.Send(packet.address, reply);
}

bool Loader::DropAtDataPacket(Answer& answer) {
  // While the loader runs, data packets carry firmware; otherwise they carry loader bytes, so each
  // kind has its own counter.
  uint32_t& occasion = inLoader_ ? firmwareDataPackets_ : loaderDataPackets_;
  ++occasion;
  const std::optional<Faults::Delay>& stall = inLoader_ ? faults_.stallFirmwareData : faults_.stallLoaderData;
  if (stall && stall->when.Covers(occasion)) {
    ++answer.faultsPlayed;
    // A stall only delays the answer; the packet is still taken unless a drop also plays.
    answer.stallMs = stall->ms;
    answer.event = std::string(inLoader_ ? "stall firmware-data " : "stall loader-data ") + std::to_string(occasion);
  }
  if (!Plays(inLoader_ ? faults_.dropFirmwareData : faults_.dropLoaderData, occasion, answer)) return false;
  // A dropped packet gets no reply and crashes the device instead.
  answer.restart = Restart::kCrash;
  return true;
}

void Loader::Data(const Packet& packet, Answer& answer) {
  if (DropAtDataPacket(answer)) return;
  ++rawDataPackets_;
  // Handle guarantees at least 2 bytes, so count is 0 to 26.
  const size_t count = size_t{packet.dataSize} - 2;
  uint8_t taken = 0;
  if (Plays(faults_.ackShort, rawDataPackets_, answer)) {
    // Refused, with a count the host must not take for the one it sent.
    taken = static_cast<uint8_t>(count > 0 ? count - 1 : 0);
  } else if (Take(packet.data + 2, count)) {
    taken = static_cast<uint8_t>(count);
  }
  // A refused packet (no open block, or over a limit) is acknowledged with count 0.
  answer.Send(packet.address, {kUpgradeCommand, kData, taken});
}

bool Loader::TakeUEIPacket(Answer& answer) {
  return !DropAtDataPacket(answer);
}

uint8_t Loader::TakeUEIData(const std::vector<uint8_t>& bytes) {
  // These codes go into the caller's own reply: kErrMode with no block open, kErrOverrun when the
  // bytes do not fit.
  if (!open_) return kErrMode;
  return Take(bytes.data(), bytes.size()) ? 0 : kErrOverrun;
}

bool Loader::Take(const uint8_t* bytes, size_t count) {
  if (!open_) return false;
  if (inLoader_) {
    // In the loader, bytes gather in a unit of at most blockSize until WRITE; in the firmware,
    // they go straight into the open loader block, capped across all loader blocks.
    if (unit_.size() + count > config_.blockSize) return false;
    unit_.insert(unit_.end(), bytes, bytes + count);
  } else {
    if (HeldBytes(loaderBlocks_) + count > kMaxLoaderBytes) return false;
    std::vector<uint8_t>& block = loaderBlocks_[*open_].bytes;
    block.insert(block.end(), bytes, bytes + count);
  }
  // Only accepted bytes are summed.
  for (size_t i = 0; i < count; ++i) sum_ += bytes[i];
  return true;
}

void Loader::Prepare(const Packet& packet, Answer& answer) {
  ++prepares_;
  ForgetTransfer();
  // Sub, flags and a 4-byte big-endian address make exactly 7 bytes; a refused PREPARE leaves no
  // block open, since ForgetTransfer already ran.
  if (packet.dataSize != 7) {
    Status(packet.address, {packet.dataSize < 7 ? kErrShortCommand : kErrSize}, answer);
    return;
  }
  if (Plays(faults_.prepareRefused, prepares_, answer)) {
    Status(packet.address, {faults_.prepareRefused->status}, answer);
    return;
  }
  const uint8_t flags = packet.data[2];
  const uint32_t address = GetInt(packet.data + 3);
  std::vector<ImageBlock>& blocks = inLoader_ ? firmwareBlocks_ : loaderBlocks_;
  // Only the first PREPARE after an INIT clears earlier blocks; later ones add blocks to the same
  // transfer.
  if (std::exchange(startOver_, false)) blocks.clear();
  auto found =
      std::find_if(blocks.begin(), blocks.end(), [address](const ImageBlock& b) { return b.address == address; });
  if (found == blocks.end()) {
    blocks.push_back({static_cast<uint8_t>(inLoader_ ? 1 : 0), flags, address, {}});
    found = blocks.end() - 1;
  } else {
    // Preparing an address already held restarts that block with the new flags.
    found->flags = flags;
    found->bytes.clear();
  }
  open_ = static_cast<size_t>(found - blocks.begin());
  if (!inLoader_) ++answer.loaderBlocks;
  uint16_t blockSize = config_.blockSize;
  if (Plays(faults_.blockSizeZero, prepares_, answer)) blockSize = 0;
  // Success: status 0, then the block size as two big-endian bytes.
  Status(packet.address, {0, static_cast<uint8_t>(blockSize >> 8), static_cast<uint8_t>(blockSize)}, answer);
}

void Loader::Sum(const Packet& packet, Answer& answer) {
  ++sums_;
  uint32_t sum = sum_;
  // Reading resets the sum, so each SUM covers bytes since the last SUM, WRITE or new transfer.
  sum_ = 0;
  if (Plays(faults_.sumWrong, sums_, answer)) ++sum;
  std::vector<uint8_t> tail = {0};
  PutInt(tail, sum);
  Status(packet.address, tail, answer);
}

void Loader::Write(const Packet& packet, Answer& answer) {
  ++writes_;
  // Whatever the outcome, the unit is used up: a refused one is sent again after a new PREPARE.
  std::vector<uint8_t> unit = std::move(unit_);
  // A moved-from vector is in a valid but unspecified state; clearing it makes the next unit start
  // empty.
  unit_.clear();
  sum_ = 0;
  uint8_t status = 0;
  if (packet.dataSize != 4) {
    status = packet.dataSize < 4 ? kErrShortCommand : kErrSize;
  } else if (Plays(faults_.writeRefused, writes_, answer)) {
    status = faults_.writeRefused->status;
  } else if (!inLoader_ || !open_) {
    status = kErrMode;
  } else if (const size_t length = size_t{packet.data[2]} << 8 | packet.data[3]; length == 0 || length != unit.size()) {
    status = kErrSize;
  } else if (HeldBytes(firmwareBlocks_) + length > kMaxFirmwareBytes) {
    status = kErrOverrun;
  } else {
    std::vector<uint8_t>& block = firmwareBlocks_[*open_].bytes;
    // Units append in order, so a block is its accepted WRITEs joined.
    block.insert(block.end(), unit.begin(), unit.end());
    ++answer.firmwareWrites;
  }
  Status(packet.address, {status}, answer);
}

void Loader::Load(const Packet& packet, Answer& answer) {
  ++loads_;
  // The restart is requested even when the reply is withheld or late.
  answer.restart = Restart::kLoader;
  answer.gone = Plays(faults_.loadGone, loads_, answer);
  if (Plays(faults_.loadSilent, loads_, answer)) return;
  if (Plays(faults_.loadLate, loads_, answer)) {
    answer.hasAfterRestart = true;
    answer.afterRestart = MakePacket(packet.address, {kUpgradeCommand, kLoad});
    return;
  }
  answer.Send(packet.address, {kUpgradeCommand, kLoad});
}

void Loader::Reboot(Answer& answer) {
  ++reboots_;
  // Nothing happens: no reply and no restart.
  if (Plays(faults_.rebootStays, reboots_, answer)) return;
  answer.restart = Plays(faults_.rebootOld, reboots_, answer) ? Restart::kRebootOld : Restart::kReboot;
  answer.gone = Plays(faults_.rebootGone, reboots_, answer);
}

bool Loader::SlowAnswer(Answer& answer) {
  ++upgradePackets_;
  // Every upgrade packet counts, whichever sub-command it carries.
  return Plays(faults_.slowUpgrade ? std::optional<Occasions>(faults_.slowUpgrade->when) : std::nullopt,
               upgradePackets_, answer);
}

void Loader::Restarted(Restart kind) {
  ForgetTransfer();
  // No INIT stays armed, so a PREPARE before the next INIT keeps existing blocks.
  startOver_ = false;
  if (kind == Restart::kLoader) {
    inLoader_ = true;
    // Entering the loader drops firmware blocks; loader blocks survive.
    firmwareBlocks_.clear();
  } else if (kind == Restart::kReboot || kind == Restart::kRebootOld) {
    // A reboot returns to the firmware; a crash changes neither mode nor blocks.
    inLoader_ = false;
  }
}

void Loader::ForgetTransfer() {
  open_.reset();
  unit_.clear();
  sum_ = 0;
}

size_t Loader::HeldBytes(const std::vector<ImageBlock>& blocks) const {
  size_t held = 0;
  for (const ImageBlock& block : blocks) held += block.bytes.size();
  return held;
}

std::optional<VersionRecord> Loader::FindVersionRecord() const {
  for (const ImageBlock& block : firmwareBlocks_) {
    const std::vector<uint8_t>& bytes = block.bytes;
    if (bytes.size() < kVersionRecordSize) continue;
    // The tag may start at any byte offset; the first match in the earliest block wins.
    for (size_t at = 0; at + kVersionRecordSize <= bytes.size(); ++at) {
      if (memcmp(bytes.data() + at, kVersionRecordTag, kVersionRecordTagSize) != 0) continue;
      // Two big-endian values at 8 and 12 bytes past the tag's start.
      return VersionRecord{GetInt(bytes.data() + at + 8), GetInt(bytes.data() + at + 12)};
    }
  }
  return std::nullopt;
}

}  // namespace vdev
