/*
 * Simulates the serial-download device independent of any transport. Command reads a 16-byte
 * command's big-endian type, address and count, and either answers at once or opens a write. Data
 * then appends image bytes to the newest LoadedImage until that count is used up. remaining_,
 * spoke_ and jumped_ carry state between calls, so the caller must send bytes to Data while
 * expectingData() is true and to Command otherwise.
 */
#include "tools/sdpsim/SdpDevice.h"

#include <cstdio>

namespace sdpsim {
namespace {

// Reads four bytes as a big-endian word, e.g. bytes 12 34 56 78 give 0x12345678.
uint32_t Big(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

void SdpDevice::Command(const uint8_t* c, std::vector<uint32_t>& answer) {
  // After a jump every later command is ignored: nothing is counted or answered.
  if (jumped_) return;
  const uint16_t type = static_cast<uint16_t>(c[0] << 8 | c[1]);
  const uint32_t address = Big(c + 2);
  const uint32_t count = Big(c + 7);
  // A silent device decodes the command but neither counts nor answers it.
  if (config_.silent) return;
  switch (type) {
    case 0x0505:
      ++stats_.statusRequests;
      answer.push_back(config_.security);
      answer.push_back(kStatusOk);
      return;
    case 0x0404:
      // A zero count would open a write that never expects data or completes, so it is counted as
      // bad instead.
      if (count == 0) {
        ++stats_.badCommands;
        return;
      }
      // Every write opens its own image, so two writes to one address are kept as two entries, in
      // order.
      images_.push_back({address, {}});
      remaining_ = count;
      spoke_ = false;
      return;
    case 0x0101:
      ++stats_.registerReads;
      answer.push_back(config_.security);
      if (address == 0x401F4410) {
        answer.push_back(config_.otpLow);
      } else if (address == 0x401F4420) {
        answer.push_back(config_.otpHigh);
      } else {
        answer.push_back(0);
      }
      return;
    case 0x0B0B:
      ++stats_.jumps;
      stats_.lastJump = address;
      answer.push_back(config_.security);
      jumped_ = true;
      return;
    default:
      ++stats_.badCommands;
      return;
  }
}

size_t SdpDevice::Data(const uint8_t* data, size_t count, std::vector<uint32_t>& answer) {
  // A write must be open, so images_ is not empty. Data takes at most what the write still needs:
  // with 30 bytes left and 64 offered, it takes 30 and the caller treats the other 34 as what
  // follows.
  const size_t take = count < remaining_ ? count : remaining_;
  images_.back().bytes.insert(images_.back().bytes.end(), data, data + take);
  remaining_ -= take;
  if (config_.talkDuringWrite && !spoke_) {
    spoke_ = true;
    answer.push_back(config_.security);
  }
  // The image bytes are kept even when rejectWrite makes the answer a failure word.
  if (remaining_ == 0) {
    ++stats_.writes;
    answer.push_back(config_.security);
    answer.push_back(config_.rejectWrite ? kWriteFailed : kWriteComplete);
  }
  return take;
}

std::string SdpDevice::StatsLine() const {
  char line[256];
  snprintf(line, sizeof line, "sdpsim: status requests %llu, writes %llu, register reads %llu, jumps %llu to 0x%08X, bad commands %llu",
           static_cast<unsigned long long>(stats_.statusRequests), static_cast<unsigned long long>(stats_.writes),
           static_cast<unsigned long long>(stats_.registerReads), static_cast<unsigned long long>(stats_.jumps),
           stats_.lastJump, static_cast<unsigned long long>(stats_.badCommands));
  return line;
}

}  // namespace sdpsim
