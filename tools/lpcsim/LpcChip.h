// A simulated LPC17xx boot ROM in its in-system-programming mode, as a byte-in, bytes-out machine: the
// autobaud "?" and "Synchronized" handshake, the crystal line, echo, commands with their return codes,
// UU-encoded data in both directions with a checksum every 20 lines, RESEND, 512 KiB of flash in 30
// sectors that must be prepared before an erase or a copy, 32 KiB of RAM.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lpcsim {

struct ChipConfig {
  uint32_t serial[4] = {0x1A2B3C4D, 0x00C0FFEE, 0x5EED0001, 0x7A11B0A7};
  uint32_t partId = 0x26013F37;
  uint32_t bootMajor = 4;
  uint32_t bootMinor = 1;
  uint8_t ramFill = 0xA5;             // what RAM holds before anything is written
  struct ForcedError {
    int code = 0;
    uint64_t from = 1;  // the command's use, counted from 1, from which it answers code
  };
  std::map<char, ForcedError> errors;  // command letter -> return code it answers instead
  int resendWrites = 0;                // write checksums answered RESEND although right
  int corruptReads = 0;                // read groups sent with a wrong checksum
  bool silent = false;                 // never answers
  std::string garbledId;               // when set, N answers this text as its four lines
};

struct ChipStats {
  uint64_t syncs = 0, commands = 0, errorReplies = 0, resends = 0, copies = 0, erases = 0, goes = 0;
  std::set<uint32_t> syncSpeeds;   // line speeds at the "?" of each handshake
  std::set<uint32_t> flashSpeeds;  // line speeds of W, C and E commands
};

class LpcChip {
 public:
  static constexpr uint32_t kFlashSize = 0x80000;
  static constexpr uint32_t kRamStart = 0x10000000;
  static constexpr uint32_t kRamSize = 0x8000;
  static constexpr uint32_t kRamUsable = 0x10000200;  // below: the boot ROM's own variables

  explicit LpcChip(const ChipConfig& config);

  // One byte from the host at the given line speed; what the chip sends back is appended to out.
  void Receive(uint8_t byte, uint32_t speed, std::string& out);

  const std::vector<uint8_t>& flash() const { return flash_; }
  const ChipStats& stats() const { return stats_; }

 private:
  enum class State { kAutobaud, kSyncLine, kCrystal, kCommand, kWriteData, kReadWait, kRunning };
  void Line(const std::string& line, uint32_t speed, std::string& out);
  void Command(const std::string& line, uint32_t speed, std::string& out);
  void WriteLine(const std::string& line, std::string& out);
  void SendReadGroup(std::string& out);
  void Code(int code, std::string& out);
  bool InRam(uint64_t address, uint64_t count) const;
  bool InFlash(uint64_t address, uint64_t count) const;
  uint8_t* At(uint32_t address);
  static int SectorOf(uint32_t address);

  ChipConfig config_;
  ChipStats stats_;
  State state_ = State::kAutobaud;
  bool echo_ = true;
  bool unlocked_ = false;
  std::string line_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  bool prepared_[30] = {};
  std::map<char, uint64_t> uses_;  // commands received, by letter
  // A transfer in progress (W or R): where it goes, how much in all, what is acknowledged, the group.
  uint32_t address_ = 0, total_ = 0, acked_ = 0, position_ = 0, lines_ = 0;
  bool groupBad_ = false;
  std::vector<uint8_t> group_;
};

}  // namespace lpcsim
