// The host side of the LPC17xx boot ROM's in-system-programming protocol over a serial stream: ASCII
// commands ending in CR LF, a decimal return code per command, data as UU-encoded lines with a decimal
// checksum every 20 lines. Used from one thread; the object owns its stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "devlib/common/aError.h"
#include "devlib/common/aStream.h"

// Milliseconds that count characters take on the line (9 bits each, two characters of margin); 1 for a
// rate of 0.
uint32_t WAIT_TIME_MS(uint32_t count, uint32_t baudRate);

class NXPSerialClass {
 public:
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
  static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
  static constexpr uint32_t LINES_PER_CHECKSUM = 20;
  static constexpr uint32_t MAX_READ_RETRY = 3;
  static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
  static constexpr int MAX_ERROR = 20;
  static const char* const ERROR_TEXT[MAX_ERROR + 1];
  // Bytes beyond the expected ones an echo read accepts before it gives up on a noisy line.
  static constexpr uint32_t ECHO_NOISE_MARGIN = 1000;

  struct Sector {
    uint32_t start;
    uint32_t size;
    uint32_t number;
  };
  static const Sector NXP_LPC17XX_sectors[];

  NXPSerialClass() = default;
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  aErr Connect(const char* portPath, uint32_t baudRate);
  aErr Disconnect();
  aErr Sync();
  // The four identification words; aErrIO unless the chip answered code 0 and four numbers.
  aErr GetDeviceID();
  aErr GetPartNumber(uint32_t* part);
  aErr GetBootLoaderVersion(uint32_t* major, uint32_t* minor);
  aErr SetEcho(bool on);
  aErr SetBaudRate(uint32_t rate);
  aErr Unlock();
  aErr Prepare(uint32_t first, uint32_t last);
  aErr Erase(uint32_t first, uint32_t last);
  aErr Write(uint32_t address, uint32_t count, const uint8_t* data);
  aErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
  aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
  aErr ExecuteFrom(uint32_t address);

  static uint32_t CopyLength(uint32_t count);
  static uint32_t SectorFromAddress(uint32_t address);
  static const char* GetErrorText(const char* line);

  // Lower-level steps, public for the tests.
  aErr Send(const char* text, bool readEcho);
  aErr SendCommand(const char* text, int waitMs);
  aErr GetEcho(const char* expected, uint32_t count, uint32_t* matched);
  aErr GetLine(char* buffer, size_t size, size_t* length, uint32_t budget);
  aErr Response(char* buffer, size_t size, size_t* length, const char* expected, size_t expectedLength);
  size_t GetErrorIndex(size_t length) const;
  // Whether a reply line carries return code 0: its last number, digits only, is 0.
  static bool IsSuccess(const char* line);
  // The return code a reply line carries (its last number, read as IsSuccess reads it); -1 for none.
  static int ReturnCode(const char* line);
  // The return code of the reply to the last command sent; -1 when no reply line with a code came (a
  // silent chip), or the command was refused here before it was sent.
  int lastReturnCode() const { return lastReturnCode_; }

  static uint32_t sum(const uint8_t* data, size_t count);
  static char uuchar(uint32_t value);
  // One line: length character, groups of four characters, NUL; out holds at least 2 + 4 * 15 bytes.
  // Returns the bytes consumed (count, at most 45).
  static size_t uuencode(char* out, const uint8_t* data, size_t count);
  // Decodes one line into out; returns the announced count (nothing stored when outSize is smaller).
  static size_t uudecode(uint8_t* out, size_t outSize, const char* line);

  bool echo() const { return echo_; }
  uint32_t baudRate() const { return baudRate_; }
  const std::string& portPath() const { return portPath_; }
  const uint32_t* deviceId() const { return deviceId_; }

 private:
  aErr SimpleCommand(const char* text, const char* name, bool logFailure);
  aErr ReadReturnCode(char* line, size_t size);

  aStream* stream_ = nullptr;
  bool echo_ = true;
  uint32_t baudRate_ = 0;
  std::string portPath_;
  uint32_t deviceId_[4] = {0, 0, 0, 0};
  int lastReturnCode_ = -1;
};
