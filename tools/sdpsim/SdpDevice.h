// A simulated i.MX boot ROM in serial download mode, independent of the transport: it takes 16-byte
// commands and image data and answers with 32-bit words, the first of every answer being the security
// mode word. The transports frame them: on a serial line the words follow each other, little-endian;
// over HID the first goes in report 3 and each further one in a report 4 of 64 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sdpsim {

struct SdpConfig {
  uint32_t otpLow = 0x0BADC0DE;   // the fingerprint word at 0x401F4410
  uint32_t otpHigh = 0xFEEDF00D;  // at 0x401F4420
  uint32_t security = 0x56787856;  // closed
  bool silent = false;             // answers nothing
  bool rejectWrite = false;        // a completed write answers a failure word instead of 0x88888888
  bool talkDuringWrite = false;    // speaks up after the first data of a write
};

struct LoadedImage {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};

struct SdpStats {
  uint64_t statusRequests = 0, writes = 0, registerReads = 0, jumps = 0, badCommands = 0;
  uint32_t lastJump = 0;
};

class SdpDevice {
 public:
  static constexpr size_t kCommandSize = 16;
  static constexpr uint32_t kWriteComplete = 0x88888888;
  static constexpr uint32_t kWriteFailed = 0x12345678;
  static constexpr uint32_t kStatusOk = 0xF0F0F0F0;

  explicit SdpDevice(const SdpConfig& config) : config_(config) {}

  // One command; the words to send back are appended.
  void Command(const uint8_t* command, std::vector<uint32_t>& answer);
  // Image bytes of the write in progress; returns how many were taken (the rest belongs to what follows).
  size_t Data(const uint8_t* data, size_t count, std::vector<uint32_t>& answer);
  bool expectingData() const { return remaining_ > 0; }
  bool jumped() const { return jumped_; }

  const std::vector<LoadedImage>& images() const { return images_; }
  const SdpStats& stats() const { return stats_; }
  std::string StatsLine() const;

 private:
  SdpConfig config_;
  SdpStats stats_;
  std::vector<LoadedImage> images_;
  size_t remaining_ = 0;
  bool spoke_ = false;
  bool jumped_ = false;
};

}  // namespace sdpsim
