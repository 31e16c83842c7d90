/*
 * Simulates an LPC17xx boot ROM in programming mode, one received byte at a time. Receive waits
 * for the '?' of the handshake, then gathers bytes into lines, and Line hands each line on
 * according to state_: the handshake steps, Command, WriteLine while a W transfer runs, or the
 * host's answer to a read group. Command reads the letter and its decimal arguments, applies any
 * forced error from the config, checks alignment, ranges, prepared sectors and the unlock, and
 * answers a numeric code. W and R set address_, total_, acked_ and position_, which WriteLine,
 * SendReadGroup and Line then share to move data in checksummed groups of up to 20 UU lines,
 * resending from acked_ whenever a group is rejected.
 */
#include "tools/lpcsim/LpcChip.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace lpcsim {
namespace {

// U unlocks only when its single argument equals this value; E, C and G answer CMD_LOCKED until
// then.
constexpr uint32_t kUnlockCode = 23130;
// Bytes per UU line that SendReadGroup sends; 45 bytes encode to the length character plus 60
// characters.
constexpr uint32_t kBytesPerLine = 45;
// A checksum line follows this many data lines, or fewer when the transfer ends sooner, in both
// directions.
constexpr uint32_t kLinesPerChecksum = 20;

enum Code {
  CMD_SUCCESS = 0, INVALID_COMMAND = 1, SRC_ADDR_ERROR = 2, DST_ADDR_ERROR = 3, SRC_ADDR_NOT_MAPPED = 4,
  DST_ADDR_NOT_MAPPED = 5, COUNT_ERROR = 6, INVALID_SECTOR = 7, SECTOR_NOT_PREPARED = 9, PARAM_ERROR = 12,
  CMD_LOCKED = 15, INVALID_CODE = 16, INVALID_BAUD_RATE = 17, INVALID_STOP_BIT = 18,
};

// Maps the low six bits to a character from 33 to 95, with zero written as a backquote instead of
// a blank; e.g. 13 gives 45, '-'.
char UuChar(uint32_t v) {
  v &= 0x3F;
  return v == 0 ? '`' : static_cast<char>(32 + v);
}

// The length character comes first, then four characters for every three bytes, with a short last
// group padded with zero bytes; e.g. 4 bytes give 1 + 2 * 4 = 9 characters.
std::string UuEncode(const uint8_t* data, size_t count) {
  std::string out(1, UuChar(static_cast<uint32_t>(count)));
  for (size_t i = 0; i < count; i += 3) {
    const uint32_t v = static_cast<uint32_t>(data[i]) << 16 | (i + 1 < count ? data[i + 1] : 0) << 8 |
                       (i + 2 < count ? data[i + 2] : 0);
    for (int shift = 18; shift >= 0; shift -= 6) out += UuChar(v >> shift);
  }
  return out;
}

// Decodes one line; false when it is not a well-formed UU line.
bool UuDecode(const std::string& line, std::vector<uint8_t>& out) {
  if (line.empty()) return false;
  // Both a backquote and a blank give a count of 0, since (96 - 32) & 0x3F and (32 - 32) are both
  // 0.
  const size_t n = (static_cast<uint8_t>(line[0]) - 32) & 0x3F;
  const size_t groups = (n + 2) / 3;
  // The length must match exactly, so a 45-byte line must have 61 characters; a trailing extra
  // character rejects the line.
  if (line.size() != 1 + groups * 4) return false;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t c[4];
    for (int k = 0; k < 4; ++k) c[k] = (static_cast<uint8_t>(line[1 + g * 4 + k]) - 32) & 0x3F;
    const uint8_t bytes[3] = {static_cast<uint8_t>(c[0] << 2 | c[1] >> 4), static_cast<uint8_t>(c[1] << 4 | c[2] >> 2),
                              static_cast<uint8_t>(c[2] << 6 | c[3])};
    // Padding bytes of the last group are dropped; a count of 4 keeps 3 bytes and then 1.
    for (int k = 0; k < 3 && g * 3 + k < n; ++k) out.push_back(bytes[k]);
  }
  return true;
}

// Decimal numbers separated by single blanks after the command letter; false when anything else is there.
bool Numbers(const std::string& rest, std::vector<uint64_t>& values, std::vector<std::string>& words) {
  // Every blank-separated word is collected, and the value of each word made only of decimal
  // digits; Command compares the two counts to tell whether all arguments were numbers, e.g. "0 T"
  // gives two words and one value.
  std::istringstream in(rest);
  std::string word;
  while (in >> word) {
    words.push_back(word);
    char* end = nullptr;
    const unsigned long long v = strtoull(word.c_str(), &end, 10);
    if (*end == '\0' && word[0] >= '0' && word[0] <= '9') values.push_back(v);
  }
  return true;
}

// The 32-bit byte sum used as the group checksum in both directions.
uint32_t Sum(const std::vector<uint8_t>& bytes) {
  uint32_t total = 0;
  for (uint8_t b : bytes) total += b;
  return total;
}

}  // namespace

// Flash starts erased, every byte 0xFF; RAM starts filled with config.ramFill.
LpcChip::LpcChip(const ChipConfig& config)
    : config_(config), flash_(kFlashSize, 0xFF), ram_(kRamSize, config.ramFill) {}

// Sectors 0-15 are 4 KiB each from address 0, sectors 16-29 are 32 KiB each from 0x10000; e.g.
// 0x18000 gives 16 + 0x8000 / 0x8000 = 17.
int LpcChip::SectorOf(uint32_t address) {
  if (address < 0x10000) return static_cast<int>(address / 0x1000);
  if (address < kFlashSize) return 16 + static_cast<int>((address - 0x10000) / 0x8000);
  return -1;
}

bool LpcChip::InRam(uint64_t address, uint64_t count) const {
  return address >= kRamUsable && address + count <= kRamStart + kRamSize;
}

bool LpcChip::InFlash(uint64_t address, uint64_t count) const {
  return address + count <= kFlashSize;
}

// Addresses below kFlashSize are flash, any other is taken as an offset from kRamStart; callers
// check the range first with InRam or InFlash.
uint8_t* LpcChip::At(uint32_t address) {
  if (address < kFlashSize) return &flash_[address];
  return &ram_[address - kRamStart];
}

// Every nonzero code is counted in errorReplies, forced ones included.
void LpcChip::Code(int code, std::string& out) {
  if (code != CMD_SUCCESS) ++stats_.errorReplies;
  out += std::to_string(code) + "\r\n";
}

void LpcChip::Receive(uint8_t byte, uint32_t speed, std::string& out) {
  // A silent chip, or one that has run G, ignores every byte.
  if (config_.silent || state_ == State::kRunning) return;
  if (state_ == State::kAutobaud) {
    // The boot ROM measures the rate on the '?' and ignores anything else; it does not echo it.
    if (byte == '?') {
      ++stats_.syncs;
      stats_.syncSpeeds.insert(speed);
      out += "Synchronized\r\n";
      state_ = State::kSyncLine;
      line_.clear();
    }
    return;
  }
  // With echo on, each byte is echoed before its line is handled, so the echo comes before the
  // reply.
  if (echo_) out += static_cast<char>(byte);
  if (byte == '\n') {
    // line_ is copied and cleared before Line runs, so the next line starts empty whatever the
    // handler does.
    std::string line = line_;
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Line(line, speed, out);
    return;
  }
  // Characters past 256 on one line are dropped.
  if (line_.size() < 256) line_ += static_cast<char>(byte);
}

void LpcChip::Line(const std::string& line, uint32_t speed, std::string& out) {
  switch (state_) {
    case State::kSyncLine:
      if (line == "Synchronized") {
        out += "OK\r\n";
        state_ = State::kCrystal;
      } else {
        // Any other text sends the host back to '?'.
        state_ = State::kAutobaud;  // the handshake starts over
      }
      return;
    case State::kCrystal:
      // The crystal frequency in kHz; the simulated clock does not depend on it.
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        out += "OK\r\n";
        state_ = State::kCommand;
      } else {
        state_ = State::kAutobaud;
      }
      return;
    case State::kWriteData:
      WriteLine(line, out);
      return;
    case State::kReadWait:
      // OK moves acked_ up to position_ and sends the next group or ends the read; any other
      // answer rewinds position_ to acked_ and sends the same group again.
      if (line == "OK") {
        acked_ = position_;
        if (acked_ < total_) {
          SendReadGroup(out);
        } else {
          state_ = State::kCommand;
        }
      } else {
        ++stats_.resends;
        position_ = acked_;
        SendReadGroup(out);
      }
      return;
    case State::kCommand:
      Command(line, speed, out);
      return;
    default:
      return;
  }
}

void LpcChip::Command(const std::string& line, uint32_t speed, std::string& out) {
  if (line.empty()) return;
  ++stats_.commands;
  const char letter = line[0];
  std::vector<uint64_t> v;
  std::vector<std::string> words;
  Numbers(line.substr(1), v, words);
  // Also true when there are no arguments at all.
  const bool numeric = v.size() == words.size();
  if (letter == 'W' || letter == 'C' || letter == 'E') stats_.flashSpeeds.insert(speed);
  // Uses are counted before the forced-error check, so with from = 3 the third and later uses of
  // that letter answer the forced code and do nothing else.
  const uint64_t use = ++uses_[letter];
  auto forced = config_.errors.find(letter);
  if (forced != config_.errors.end() && use >= forced->second.from) {
    Code(forced->second.code, out);
    return;
  }
  switch (letter) {
    case 'U':
      if (!numeric || v.size() != 1) return Code(PARAM_ERROR, out);
      if (v[0] != kUnlockCode) return Code(INVALID_CODE, out);
      unlocked_ = true;
      return Code(CMD_SUCCESS, out);
    case 'A':
      if (!numeric || v.size() != 1 || v[0] > 1) return Code(PARAM_ERROR, out);
      Code(CMD_SUCCESS, out);
      // The "A" line itself was already echoed; the new setting holds from the next byte on.
      echo_ = v[0] == 1;
      return;
    case 'B':
      if (!numeric || v.size() != 2) return Code(PARAM_ERROR, out);
      if (v[0] != 9600 && v[0] != 19200 && v[0] != 38400 && v[0] != 57600 && v[0] != 115200 && v[0] != 230400 &&
          v[0] != 2400 && v[0] != 4800) {
        return Code(INVALID_BAUD_RATE, out);
      }
      if (v[1] != 1 && v[1] != 2) return Code(INVALID_STOP_BIT, out);
      // The rate and stop bits are only checked; the simulated line does not change.
      return Code(CMD_SUCCESS, out);
    case 'P':
    case 'E':
      if (!numeric || v.size() != 2) return Code(PARAM_ERROR, out);
      // Sector numbers run from 0 to 29 and the range must not run backwards.
      if (v[1] < v[0] || v[1] > 29) return Code(INVALID_SECTOR, out);
      if (letter == 'P') {
        for (uint64_t s = v[0]; s <= v[1]; ++s) prepared_[s] = true;
        return Code(CMD_SUCCESS, out);
      }
      if (!unlocked_) return Code(CMD_LOCKED, out);
      // All sectors are checked before any is erased, so a refused E leaves flash unchanged.
      for (uint64_t s = v[0]; s <= v[1]; ++s) {
        if (!prepared_[s]) return Code(SECTOR_NOT_PREPARED, out);
      }
      for (uint64_t s = v[0]; s <= v[1]; ++s) {
        const uint32_t start = s < 16 ? static_cast<uint32_t>(s) * 0x1000 : 0x10000 + (static_cast<uint32_t>(s) - 16) * 0x8000;
        const uint32_t size = s < 16 ? 0x1000 : 0x8000;
        std::fill(flash_.begin() + start, flash_.begin() + start + size, 0xFF);
        // Preparing lasts for one erase or copy; the next one needs a new P.
        prepared_[s] = false;
      }
      ++stats_.erases;
      return Code(CMD_SUCCESS, out);
    case 'W':
      if (!numeric || v.size() != 2) return Code(PARAM_ERROR, out);
      if (v[0] % 4 != 0) return Code(DST_ADDR_ERROR, out);
      if (v[1] == 0 || v[1] % 4 != 0) return Code(COUNT_ERROR, out);
      // W targets only usable RAM; the data then arrives as UU lines handled by WriteLine.
      if (!InRam(v[0], v[1])) return Code(DST_ADDR_NOT_MAPPED, out);
      address_ = static_cast<uint32_t>(v[0]);
      total_ = static_cast<uint32_t>(v[1]);
      acked_ = position_ = lines_ = 0;
      group_.clear();
      groupBad_ = false;
      state_ = State::kWriteData;
      return Code(CMD_SUCCESS, out);
    case 'R':
      if (!numeric || v.size() != 2) return Code(PARAM_ERROR, out);
      if (v[0] % 4 != 0) return Code(SRC_ADDR_ERROR, out);
      if (v[1] == 0 || v[1] % 4 != 0) return Code(COUNT_ERROR, out);
      // R may read RAM or flash; the first group follows the success code at once.
      if (!InRam(v[0], v[1]) && !InFlash(v[0], v[1])) return Code(SRC_ADDR_NOT_MAPPED, out);
      address_ = static_cast<uint32_t>(v[0]);
      total_ = static_cast<uint32_t>(v[1]);
      acked_ = position_ = 0;
      Code(CMD_SUCCESS, out);
      SendReadGroup(out);
      return;
    case 'C': {
      if (!numeric || v.size() != 3) return Code(PARAM_ERROR, out);
      if (!unlocked_) return Code(CMD_LOCKED, out);
      const uint64_t dst = v[0], src = v[1], count = v[2];
      // C copies usable RAM to flash, 256-byte aligned, in one of four sizes, into sectors that
      // are all prepared.
      if (dst % 256 != 0) return Code(DST_ADDR_ERROR, out);
      if (src % 4 != 0) return Code(SRC_ADDR_ERROR, out);
      if (count != 256 && count != 512 && count != 1024 && count != 4096) return Code(COUNT_ERROR, out);
      if (!InFlash(dst, count)) return Code(DST_ADDR_NOT_MAPPED, out);
      if (!InRam(src, count)) return Code(SRC_ADDR_NOT_MAPPED, out);
      const int first = SectorOf(static_cast<uint32_t>(dst));
      const int last = SectorOf(static_cast<uint32_t>(dst + count - 1));
      for (int s = first; s <= last; ++s) {
        if (!prepared_[s]) return Code(SECTOR_NOT_PREPARED, out);
      }
      // Flash bits only go from 1 to 0 when programmed; an erase brings them back.
      for (uint64_t i = 0; i < count; ++i) flash_[dst + i] &= ram_[src - kRamStart + i];
      // Every sector the copy touched must be prepared again before another copy or erase.
      for (int s = first; s <= last; ++s) prepared_[s] = false;
      ++stats_.copies;
      return Code(CMD_SUCCESS, out);
    }
    case 'G':
      // G needs one number and then T or A: two words, one value.
      if (v.size() != 1 || words.size() != 2 || (words[1] != "T" && words[1] != "A")) return Code(PARAM_ERROR, out);
      if (!unlocked_) return Code(CMD_LOCKED, out);
      Code(CMD_SUCCESS, out);
      ++stats_.goes;
      state_ = State::kRunning;
      return;
    case 'J':
      if (!words.empty()) return Code(PARAM_ERROR, out);
      Code(CMD_SUCCESS, out);
      out += std::to_string(config_.partId) + "\r\n";
      return;
    case 'K':
      if (!words.empty()) return Code(PARAM_ERROR, out);
      Code(CMD_SUCCESS, out);
      out += std::to_string(config_.bootMajor) + "\r\n" + std::to_string(config_.bootMinor) + "\r\n";
      return;
    case 'N':
      if (!words.empty()) return Code(PARAM_ERROR, out);
      Code(CMD_SUCCESS, out);
      // The garbled text is sent as it stands, with no line end added.
      if (!config_.garbledId.empty()) {
        out += config_.garbledId;
        return;
      }
      for (uint32_t w : config_.serial) out += std::to_string(w) + "\r\n";
      return;
    default:
      return Code(INVALID_COMMAND, out);
  }
}

void LpcChip::WriteLine(const std::string& line, std::string& out) {
  // Data lines are taken until 20 are in or every byte has arrived; e.g. for 100 bytes, lines of
  // 45, 45 and 10 bring position_ to 100, so the fourth line is the checksum. A malformed or
  // overlong line still counts as a line but marks the group bad and adds nothing.
  if (lines_ < kLinesPerChecksum && position_ < total_) {
    std::vector<uint8_t> bytes;
    if (!UuDecode(line, bytes) || bytes.size() > total_ - position_) {
      groupBad_ = true;
    } else {
      group_.insert(group_.end(), bytes.begin(), bytes.end());
      position_ += static_cast<uint32_t>(bytes.size());
    }
    ++lines_;
    return;
  }
  // The checksum of the group.
  char* end = nullptr;
  const unsigned long checksum = strtoul(line.c_str(), &end, 10);
  const bool good = !line.empty() && *end == '\0' && !groupBad_ && checksum == Sum(group_);
  // The group is stored at address_ + acked_ only when its checksum matches and no forced RESEND
  // is left; the forced count drops only on otherwise good groups.
  if (good && config_.resendWrites <= 0) {
    for (size_t i = 0; i < group_.size(); ++i) *At(address_ + acked_ + static_cast<uint32_t>(i)) = group_[i];
    acked_ = position_;
    out += "OK\r\n";
  } else {
    if (good) --config_.resendWrites;
    ++stats_.resends;
    // The host must send the whole group again from acked_.
    position_ = acked_;
    out += "RESEND\r\n";
  }
  group_.clear();
  groupBad_ = false;
  lines_ = 0;
  // The transfer ends only when every byte has been acknowledged.
  if (acked_ >= total_) state_ = State::kCommand;
}

void LpcChip::SendReadGroup(std::string& out) {
  std::vector<uint8_t> group;
  uint32_t lines = 0;
  while (lines < kLinesPerChecksum && position_ < total_) {
    // A last line holds what is left; e.g. 100 bytes go out as 45, 45 and 10.
    const uint32_t take = total_ - position_ < kBytesPerLine ? total_ - position_ : kBytesPerLine;
    const uint8_t* data = At(address_ + position_);
    out += UuEncode(data, take) + "\r\n";
    group.insert(group.end(), data, data + take);
    position_ += take;
    ++lines;
  }
  uint32_t checksum = Sum(group);
  // An added 1 makes the checksum wrong, so the host's answer should bring the same group again.
  if (config_.corruptReads > 0) {
    --config_.corruptReads;
    checksum += 1;
  }
  out += std::to_string(checksum) + "\r\n";
  state_ = State::kReadWait;
}

}  // namespace lpcsim
