/*
 * Drives the boot ROM's in-system-programming protocol over an aStream serial link. Connect opens
 * the stream, Sync runs the handshake, and each command then goes through SendCommand, which
 * consumes the echo while echo_ is set, and ReadReturnCode, which reads one reply line. Write and
 * Read move data as UU-encoded lines of at most 45 bytes, with a decimal byte sum exchanged after
 * every LINES_PER_CHECKSUM lines or at the end. On a RESEND or a mismatch, the transfer rewinds to
 * the last acknowledged byte. The stream, echo_, baudRate_ and lastReturnCode_ are state that
 * every method shares.
 */
#include "recovery/NXPSerialClass.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/Log.h"
#include "devlib/common/aThread.h"

namespace {

constexpr uint32_t kRateTable[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 0};
// Connect's rate search falls to the sentinel 0 for any request above 230400 and then uses this
// index.
constexpr uint32_t kFallbackRateIndex = 2;  // 9600, for a request above the table
constexpr uint32_t kUnlockCode = 23130;
// Read errors GetEcho tolerates, each followed by a 1 ms pause, before it stops waiting.
constexpr uint32_t kEchoReadFailures = 100;
// The number of empty or failed reads, 1 ms apart, that a reply line may take before GetLine gives
// up. Bytes that do arrive do not count against it.
constexpr uint32_t kReplyBudget = 100;
// A larger allowance for the chip's answer to a Write checksum.
constexpr uint32_t kChecksumReplyBudget = 2000;
constexpr size_t kLineSize = 128;
constexpr size_t kIdLineSize = 32;  // at most 31 characters

void Pause() {
  aTime_MSSleep(1);
}

// The unsigned number a whole line holds (blanks and the line end around it allowed); false otherwise.
bool ParseNumberLine(const char* line, uint32_t* value) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  // The first character is known to be a digit, so strtoull sees no sign. The errno and 32-bit
  // checks reject, for example, "4294967296".
  unsigned long long parsed = strtoull(p, &end, 10);
  if (errno != 0 || parsed > 0xFFFFFFFFull) return false;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  // Any text left after the number, such as "12 x", makes the whole line invalid.
  if (*end != '\0') return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace

uint32_t WAIT_TIME_MS(uint32_t count, uint32_t baudRate) {
  if (baudRate == 0) return 1;
  // 9 bits per character, in milliseconds, plus two characters of margin, rounded up by the +1.
  // For example, 14 characters at 9600 give (126000 + 18000) / 9600 + 1 = 16 ms.
  return static_cast<uint32_t>((static_cast<uint64_t>(count) * 9000 + 18000) / baudRate + 1);
}

// Indexed by the chip's return code from 0 to 19. The last entry, at MAX_ERROR, covers any code
// outside that range.
const char* const NXPSerialClass::ERROR_TEXT[NXPSerialClass::MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Sixteen 4 KiB sectors followed by fourteen 32 KiB sectors, ending at 0x80000. The entry with
// start 0xFFFFFFFF ends SectorFromAddress's scan.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},       {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},       {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},      {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},      {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},      {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},      {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},      {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
};

NXPSerialClass::~NXPSerialClass() {
  Disconnect();
}

aErr NXPSerialClass::Connect(const char* portPath, uint32_t baudRate) {
  // Any earlier stream is closed first, so a second Connect replaces the first.
  Disconnect();
  if (portPath == nullptr || strnlen(portPath, 2048) > 2047) return aErrFileNameLength;
  uint32_t index = 0;
  while (kRateTable[index] != 0 && kRateTable[index] < baudRate) ++index;
  if (kRateTable[index] == 0) index = kFallbackRateIndex;
  baudRate_ = kRateTable[index];
  // The stream is created with the table index, not the rate itself. baudRate_ keeps the rate for
  // Response's wait time.
  aErr err = aStream_CreateSerial(portPath, index, 0, 0, 0, &stream_);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s\n", portPath, aError_GetErrorText(err));
    return err;
  }
  portPath_ = portPath;
  return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
  if (stream_ == nullptr) return aErrNone;
  return aStream_Destroy(&stream_);
}

aErr NXPSerialClass::Send(const char* text, bool readEcho) {
  if (stream_ == nullptr) return aErrConnection;
  const size_t length = strlen(text);
  Log::log(DEBUG_NXPSerial_SR, "Send [%s]\n", text);
  aErr err = aStream_Write(stream_, text, length);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", text);
    return err;
  }
  // For text of one character, such as "?", no echo is read. Otherwise the last character is left
  // out of the match, and the match count is ignored here.
  if (readEcho && length > 1) {
    uint32_t matched = 0;
    GetEcho(text, static_cast<uint32_t>(length - 1), &matched);
  }
  return err;
}

aErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
  // Reset before any check, so a command that fails to go out leaves -1 rather than the previous
  // command's code.
  lastReturnCode_ = -1;
  if (stream_ == nullptr) return aErrConnection;
  const size_t length = strlen(text);
  Log::log(DEBUG_NXPSerial_SR, "Command [%s]\n", text);
  aErr err = aStream_Write(stream_, text, length);
  if (err != aErrNone) return err;
  if (waitMs > 0) aTime_MSSleep(static_cast<uint64_t>(waitMs));
  if (echo_ && length > 1) {
    uint32_t matched = 0;
    GetEcho(text, static_cast<uint32_t>(length - 1), &matched);
    // A short echo is only logged. The command still counts as sent.
    if (matched < length - 1) {
      Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
               static_cast<int>(length - 1));
    }
  }
  return err;
}

// Bytes that do not match are dropped; the read also ends once count + ECHO_NOISE_MARGIN bytes have
// come without the echo completing, so a line that never falls quiet cannot hold it.
aErr NXPSerialClass::GetEcho(const char* expected, uint32_t count, uint32_t* matched) {
  *matched = 0;
  if (stream_ == nullptr) return aErrConnection;
  aErr err = aErrNone;
  uint32_t failures = 0;
  uint32_t received = 0;
  while (*matched < count && failures < kEchoReadFailures) {
    // Without this cap, a line that keeps delivering unmatched bytes would hold the loop forever,
    // because only failed reads count toward kEchoReadFailures.
    if (received >= count + ECHO_NOISE_MARGIN) {
      Log::log(DEBUG_NXPSerial_E, "Echo not found in %u bytes\n", static_cast<unsigned>(received));
      return aErrIO;
    }
    uint8_t byte = 0;
    err = aStream_Read(stream_, &byte, 1);
    if (err != aErrNone) {
      ++failures;
      Pause();
      continue;
    }
    ++received;
    // Matching is in order only: an unmatched byte is skipped, and the same expected character is
    // compared with the next byte.
    if (byte == static_cast<uint8_t>(expected[*matched])) ++*matched;
  }
  Log::log(DEBUG_NXPSerial_E, "Echo matched %u of %u\n", static_cast<unsigned>(*matched),
           static_cast<unsigned>(count));
  // The result is the last read's error. After a complete match it is aErrNone, while a run of 100
  // failures returns that failure.
  return err;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* length, uint32_t budget) {
  *length = 0;
  if (size == 0) return aErrParam;
  buffer[0] = '\0';
  if (stream_ == nullptr) return aErrConnection;
  aErr err = aErrNone;
  // The loop ends at CR LF, at size - 1 stored bytes, or when the budget is spent. A partial line
  // is still terminated and returned.
  while (budget > 0 && *length < size - 1) {
    uint8_t byte = 0;
    err = aStream_Read(stream_, &byte, 1);
    if (err != aErrNone) {
      --budget;
      Pause();
      continue;
    }
    // A LF before any stored byte is left over from the previous line's CR LF. It is dropped and
    // charged to the budget like an empty read.
    if (byte == '\n' && *length == 0) {
      --budget;
      Pause();
      continue;
    }
    buffer[(*length)++] = static_cast<char>(byte);
    if (*length >= 2 && buffer[*length - 2] == '\r' && buffer[*length - 1] == '\n') break;
  }
  buffer[*length] = '\0';
  Log::log(DEBUG_NXPSerial_SR, "Line [%s]\n", buffer);
  return err;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* length, const char* expected,
                              size_t expectedLength) {
  *length = 0;
  if (size == 0) return aErrParam;
  buffer[0] = '\0';
  if (stream_ == nullptr) return aErrConnection;
  // With an expected text, at most expectedLength bytes are read, capped at size - 1. Without one,
  // the buffer's capacity is the limit.
  const size_t wanted = expected != nullptr ? (expectedLength < size ? expectedLength : size - 1) : size - 1;
  // Waits until the expected bytes should have arrived at the connect rate, plus 20 ms. For
  // example, 4 bytes at 9600 wait 4 + 20 ms.
  aTime_MSSleep(WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baudRate_) + 20);
  size_t position = 0;  // bytes looked at, stored or skipped
  // A chip (or the adapter in front of it) that is late by more than the line time is given the same
  // silence a command's reply line gets: up to kReplyBudget reads that find nothing, 1 ms apart.
  uint32_t silentReads = 0;
  while (*length < wanted) {
    uint8_t byte = 0;
    aErr err = aStream_Read(stream_, &byte, 1);
    // silentReads is not reset when a byte arrives, so the 100 allowance covers the whole reply.
    // Any error other than aErrNotReady ends the read at once.
    if (err == aErrNotReady && ++silentReads < kReplyBudget) {
      Pause();
      continue;
    }
    if (err != aErrNone) {
      buffer[*length] = '\0';
      return err;
    }
    ++position;
    // Line ends left over before the reply starts are skipped without being stored.
    if (*length == 0 && (byte == '\n' || byte == '\r')) continue;
    // NUL bytes are dropped only among the first three bytes looked at. Later NULs are stored and
    // cut the string short.
    if (byte == 0 && position <= 3) continue;
    // A byte that differs from the expected text is logged but still stored. Callers compare the
    // buffer themselves.
    if (expected != nullptr && *length < expectedLength && expected[*length] != static_cast<char>(byte)) {
      Log::log(DEBUG_NXPSerial_E, "Response byte %u: 0x%02X, expected 0x%02X\n", static_cast<unsigned>(*length),
               byte, static_cast<uint8_t>(expected[*length]));
    }
    buffer[(*length)++] = static_cast<char>(byte);
    if (*length >= 2 && buffer[*length - 2] == '\r' && buffer[*length - 1] == '\n') break;
  }
  buffer[*length] = '\0';
  return aErrNone;
}

size_t NXPSerialClass::GetErrorIndex(size_t length) const {
  // With echo on, a reply of length L has its code three characters from the end, as in
  // "...0\r\n". Without echo, or on shorter replies, the index is 0.
  return (echo_ && length > 2) ? length - 3 : 0;
}

// The reply's code is the number that ends the line. Taking it whole, rather than one digit at a fixed
// place, keeps codes such as 10 (COMPARE_ERROR) from reading as success.
bool NXPSerialClass::IsSuccess(const char* line) {
  size_t end = strlen(line);
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  size_t start = end;
  while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
  if (start == end) return false;
  // The digits must start the line or follow a CR or LF. "P0\r\n" therefore fails, while "0\r\n"
  // and "00\r\n" succeed.
  if (start > 0 && line[start - 1] != '\r' && line[start - 1] != '\n') return false;
  for (size_t i = start; i < end; ++i) {
    if (line[i] != '0') return false;
  }
  return true;
}

int NXPSerialClass::ReturnCode(const char* line) {
  size_t end = strlen(line);
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  size_t start = end;
  while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
  // More than nine digits could overflow int, so such a line yields -1, as does a line with no
  // trailing number.
  if (start == end || end - start > 9) return -1;
  if (start > 0 && line[start - 1] != '\r' && line[start - 1] != '\n') return -1;
  int code = 0;
  for (size_t i = start; i < end; ++i) code = code * 10 + (line[i] - '0');
  return code;
}

const char* NXPSerialClass::GetErrorText(const char* line) {
  // strtol in base 0 reads the number at the start of the line, with leading blanks, a sign or a
  // 0x prefix allowed. A line with no leading number reads as 0, and "10\r\n" gives COMPARE_ERROR.
  long code = line != nullptr ? strtol(line, nullptr, 0) : MAX_ERROR;
  if (code < 0 || code > MAX_ERROR) code = MAX_ERROR;
  return ERROR_TEXT[code];
}

aErr NXPSerialClass::ReadReturnCode(char* line, size_t size) {
  size_t length = 0;
  // GetLine's error is ignored here. An empty or partial line simply fails IsSuccess and sets
  // lastReturnCode_ to -1.
  GetLine(line, size, &length, kReplyBudget);
  lastReturnCode_ = ReturnCode(line);
  return IsSuccess(line) ? aErrNone : aErrParam;
}

aErr NXPSerialClass::SimpleCommand(const char* text, const char* name, bool logFailure) {
  aErr err = SendCommand(text, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", name, aError_GetErrorText(err));
    return err;
  }
  char line[kLineSize];
  err = ReadReturnCode(line, sizeof line);
  // Failures on A, B and U stay quiet. Only P, E and C pass true.
  if (err != aErrNone && logFailure) Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line));
  return err;
}

aErr NXPSerialClass::Sync() {
  if (stream_ == nullptr) return aErrConnection;
  static const char kSynchronized[] = "Synchronized\r\n";
  static const char kOK[] = "OK\r\n";
  char buffer[kLineSize];
  size_t length = 0;

  aErr err = Send("?", false);
  if (err != aErrNone) return err;
  // The chip answers "?" with "Synchronized\r\n", which is 14 bytes.
  err = Response(buffer, sizeof buffer, &length, kSynchronized, 14);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             aError_GetErrorText(err), buffer);
    return err;
  }
  // Only the first 12 characters are compared, and a mismatch is only logged. The handshake goes
  // on either way.
  if (strncmp(buffer, kSynchronized, 12) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buffer);
  }
  err = Send(kSynchronized, false);
  if (err != aErrNone) return err;
  // Reads the chip's echo of "Synchronized\r\n" as 13 bytes, without the final LF. Its result is
  // not checked.
  Response(buffer, sizeof buffer, &length, kSynchronized, 13);
  aErr result = aErrNone;
  err = Response(buffer, sizeof buffer, &length, kOK, 4);
  // A missing OK is remembered as aErrIO, but the crystal step still runs.
  if (strncmp(buffer, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, kOK);
    result = aErrIO;
  }
  char crystal[32];
  // The crystal frequency goes in kHz, rounded: 14.7456 MHz becomes 14745.6 + 0.5, which truncates
  // to 14746.
  snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000.0f + 0.5f));
  err = Send(crystal, true);
  if (err != aErrNone) return err;
  err = Response(buffer, sizeof buffer, &length, kOK, 4);
  // A failed OK check outranks the crystal step's result. Otherwise the last Response's error is
  // returned.
  return result != aErrNone ? result : err;
}

aErr NXPSerialClass::GetDeviceID() {
  aErr err = SendCommand("N\r\n", 0);
  if (err != aErrNone) return err;
  char line[kLineSize];
  size_t length = 0;
  GetLine(line, sizeof line, &length, kReplyBudget);
  // Only a good code followed by four numbers is an identification: words from a failed or garbled
  // answer would name some other chip.
  bool good = IsSuccess(line);
  if (!good) Log::log(DEBUG_NXPSerial, "GetDeviceID() error response ==>[%s]\n", GetErrorText(line));
  uint32_t words[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4 && good; ++i) {
    char id[kIdLineSize];
    // Each identification word comes on its own line of at most 31 characters.
    GetLine(id, sizeof id, &length, kReplyBudget);
    if (!ParseNumberLine(id, &words[i])) {
      Log::log(DEBUG_NXPSerial, "GetDeviceID() bad word %d [%s]\n", i, id);
      good = false;
    }
  }
  if (!good) return aErrIO;
  // deviceId_ changes only when all four words have parsed, so a failed call keeps the previous
  // identification.
  memcpy(deviceId_, words, sizeof words);
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(uint32_t* part) {
  aErr err = SendCommand("J\r\n", 0);
  if (err != aErrNone) return err;
  char line[kLineSize];
  size_t length = 0;
  // The reply is two lines: the return code, then the number.
  if (ReadReturnCode(line, sizeof line) != aErrNone) return aErrIO;
  GetLine(line, sizeof line, &length, kReplyBudget);
  return ParseNumberLine(line, part) ? aErrNone : aErrIO;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint32_t* major, uint32_t* minor) {
  aErr err = SendCommand("K\r\n", 0);
  if (err != aErrNone) return err;
  char line[kLineSize];
  size_t length = 0;
  if (ReadReturnCode(line, sizeof line) != aErrNone) return aErrIO;
  GetLine(line, sizeof line, &length, kReplyBudget);
  // The major and minor version numbers arrive on two separate lines.
  if (!ParseNumberLine(line, major)) return aErrIO;
  GetLine(line, sizeof line, &length, kReplyBudget);
  return ParseNumberLine(line, minor) ? aErrNone : aErrIO;
}

aErr NXPSerialClass::SetEcho(bool on) {
  char text[16];
  snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
  aErr err = SimpleCommand(text, "A", false);
  // echo_ follows the request only when the chip accepted it, so later echo reads stay in step
  // with the chip.
  if (err == aErrNone) echo_ = on;
  return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
  char text[32];
  // The command also carries a stop-bit count of 1. baudRate_ is not changed here, so Response's
  // wait times still use the rate chosen in Connect.
  snprintf(text, sizeof text, "B %u %d\r\n", static_cast<unsigned>(rate), 1);
  return SimpleCommand(text, "B", false);
}

aErr NXPSerialClass::Unlock() {
  char text[16];
  snprintf(text, sizeof text, "U %u\r\n", static_cast<unsigned>(kUnlockCode));
  return SimpleCommand(text, "U", false);
}

aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
  lastReturnCode_ = -1;
  // A reversed range is refused before anything is sent, and lastReturnCode_ stays at -1.
  if (last < first) return aErrParam;
  char text[32];
  snprintf(text, sizeof text, "P %u %u\r\n", static_cast<unsigned>(first), static_cast<unsigned>(last));
  return SimpleCommand(text, "P", true);
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
  lastReturnCode_ = -1;
  if (last < first) return aErrParam;
  char text[32];
  snprintf(text, sizeof text, "E %u %u\r\n", static_cast<unsigned>(first), static_cast<unsigned>(last));
  return SimpleCommand(text, "E", true);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
  lastReturnCode_ = -1;
  // The flash address must be a multiple of 256, and the count must be one of the four sizes that
  // CopyLength rounds to.
  if (flashAddress % 256 != 0) return aErrParam;
  if (count != 256 && count != 512 && count != 1024 && count != 4096) return aErrParam;
  char text[64];
  snprintf(text, sizeof text, "C %u %u %u\r\n", static_cast<unsigned>(flashAddress), static_cast<unsigned>(ramAddress),
           static_cast<unsigned>(count));
  return SimpleCommand(text, "C", true);
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
  char text[32];
  snprintf(text, sizeof text, "G %u T\r\n", static_cast<unsigned>(address));
  // No reply line is read after this command.
  return SendCommand(text, 0);
}

aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
  lastReturnCode_ = -1;
  // The count must be a nonzero multiple of 4, both here and in Read.
  if (count == 0 || count % 4 != 0 || data == nullptr) return aErrParam;
  char text[64];
  snprintf(text, sizeof text, "W %u %u\r\n", static_cast<unsigned>(address), static_cast<unsigned>(count));
  aErr err = SendCommand(text, 0);
  if (err != aErrNone) return err;
  char line[kLineSize];
  if (ReadReturnCode(line, sizeof line) != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Write() Error response ==>[%s]\n", line);
    return aErrParam;
  }
  uint32_t acknowledged = 0;
  uint32_t sent = 0;
  uint32_t tries = MAX_READ_RETRY;
  uint32_t lines = 0;
  // Room for the length character, 15 groups of four characters and the NUL: 63 bytes.
  char encoded[2 + 4 * (MAX_BYTES_PER_LINE / 3) + 1];
  while (acknowledged < count) {
    const uint32_t take = count - sent < MAX_BYTES_PER_LINE ? count - sent : MAX_BYTES_PER_LINE;
    uuencode(encoded, data + sent, take);
    err = Send(encoded, echo_);
    if (err == aErrNone) err = Send("\r\n", echo_);
    if (err != aErrNone) return err;
    sent += take;
    ++lines;
    // A checksum goes out after LINES_PER_CHECKSUM lines, or sooner when the data runs out.
    if (lines < LINES_PER_CHECKSUM && sent < count) continue;

    char checksum[24];
    // The checksum is the plain byte sum of the block since the last acknowledgement, sent in
    // decimal.
    snprintf(checksum, sizeof checksum, "%u\r\n", static_cast<unsigned>(sum(data + acknowledged, sent - acknowledged)));
    err = Send(checksum, echo_);
    if (err != aErrNone) return err;
    size_t length = 0;
    GetLine(line, sizeof line, &length, kChecksumReplyBudget);
    if (strcmp(line, "OK\r\n") == 0) {
      acknowledged = sent;
    } else if (strcmp(line, "RESEND\r\n") == 0) {
      // tries starts at MAX_READ_RETRY, so the third RESEND ends the write. At most two resends
      // take place.
      if (--tries == 0) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        return aErrTimeout;
      }
      // Rewinds to the last acknowledged byte, and the whole block is sent again.
      sent = acknowledged;
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
      return aErrIO;
    }
    lines = 0;
  }
  return aErrNone;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
  lastReturnCode_ = -1;
  if (count == 0 || count % 4 != 0 || buffer == nullptr) return aErrParam;
  char text[64];
  snprintf(text, sizeof text, "R %u %u\r\n", static_cast<unsigned>(address), static_cast<unsigned>(count));
  aErr err = SendCommand(text, 0);
  if (err != aErrNone) return err;
  char line[kLineSize];
  if (ReadReturnCode(line, sizeof line) != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Read() Error response ==>[%s]\n", line);
    return aErrParam;
  }
  uint32_t acknowledged = 0;
  uint32_t received = 0;
  uint32_t tries = MAX_READ_RETRY;
  uint32_t lines = 0;
  size_t length = 0;
  char reply[kLineSize];
  while (acknowledged < count) {
    GetLine(line, sizeof line, &length, kReplyBudget);
    // An empty line means the budget ran out with nothing received.
    if (length == 0) {
      Log::log(DEBUG_NXPSerial, "Read() no data after %u bytes\n", static_cast<unsigned>(received));
      return aErrTimeout;
    }
    // A line never fills more than what is still owed; a longer announcement decodes nothing.
    const size_t got = uudecode(buffer + received, count - received, line);
    // uudecode returns the announced count even when it stores nothing. A count greater than the
    // bytes still owed ends the read, with nothing written past the buffer.
    if (got > count - received) {
      Log::log(DEBUG_NXPSerial, "Read() line announces %u bytes, %u owed\n", static_cast<unsigned>(got),
               static_cast<unsigned>(count - received));
      return aErrIO;
    }
    received += static_cast<uint32_t>(got);
    ++lines;
    if (lines < LINES_PER_CHECKSUM && received < count) continue;

    GetLine(line, sizeof line, &length, kReplyBudget);
    uint32_t checksum = 0;
    // The chip's decimal checksum must match the byte sum of what was decoded since the last
    // acknowledgement.
    const bool match =
        ParseNumberLine(line, &checksum) && checksum == sum(buffer + acknowledged, received - acknowledged);
    const char* answer = match ? "OK\r\n" : "RESEND\r\n";
    err = Send(answer, false);
    if (err != aErrNone) return err;
    // With echo on, the chip echoes the host's answer back, and it is read here so the next data
    // line starts clean.
    if (echo_) Response(reply, sizeof reply, &length, answer, strlen(answer));
    if (match) {
      acknowledged = received;
    } else {
      if (--tries == 0) {
        Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
        return aErrTimeout;
      }
      // After a mismatch, the chip sends the block again, so decoding restarts at the last
      // acknowledged byte.
      received = acknowledged;
    }
    lines = 0;
  }
  return aErrNone;
}

uint32_t NXPSerialClass::CopyLength(uint32_t count) {
  // Rounds up to the smallest copy size that CopyToFlash accepts. For example, 700 becomes 1024. A
  // count above 4096 is returned unchanged, and CopyToFlash refuses it.
  if (count <= 256) return 256;
  if (count <= 512) return 512;
  if (count <= 1024) return 1024;
  if (count <= 4096) return 4096;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
  return count;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
  for (const Sector* s = NXP_LPC17XX_sectors; s->start != 0xFFFFFFFF; ++s) {
    // Written as a subtraction so that start + size cannot overflow. For example, 0x12345 lies in
    // sector 16, which spans 0x10000 to 0x17FFF.
    if (address >= s->start && address - s->start < s->size) return s->number;
  }
  // Any address past the last sector gets 30, which is also the sentinel entry's number.
  return 30;
}

uint32_t NXPSerialClass::sum(const uint8_t* data, size_t count) {
  uint32_t total = 0;
  // The sum wraps modulo 2^32, just as a uint32_t checksum does on the other end.
  for (size_t i = 0; i < count; ++i) total += data[i];
  return total;
}

char NXPSerialClass::uuchar(uint32_t value) {
  value &= 0x3F;
  // A 0 is sent as a backquote rather than a space, so no group contains a blank. Other values map
  // to 32 + value, so 13 becomes '-'.
  return value == 0 ? '`' : static_cast<char>(32 + value);
}

size_t NXPSerialClass::uuencode(char* out, const uint8_t* data, size_t count) {
  if (count > MAX_BYTES_PER_LINE) count = MAX_BYTES_PER_LINE;
  size_t o = 0;
  out[o++] = uuchar(static_cast<uint32_t>(count));
  // The last group is padded with zero bytes. For example, 4 bytes give the length character plus
  // two groups, 9 characters in all.
  for (size_t i = 0; i < count; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < count ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < count ? data[i + 2] : 0;
    const uint32_t v = b0 << 16 | b1 << 8 | b2;
    out[o++] = uuchar(v >> 18);
    out[o++] = uuchar(v >> 12);
    out[o++] = uuchar(v >> 6);
    out[o++] = uuchar(v);
  }
  out[o] = '\0';
  return count;
}

size_t NXPSerialClass::uudecode(uint8_t* out, size_t outSize, const char* line) {
  if (line == nullptr || line[0] == '\0') return 0;
  // The length character is reduced to six bits, so a backquote announces 0 bytes.
  const size_t n = static_cast<size_t>((static_cast<uint8_t>(line[0]) - 32) & 0x3F);
  // A buffer too small for the announced count receives nothing. The caller still gets the count
  // and can detect the case.
  if (outSize < n) return 0;
  size_t stored = 0;
  const char* p = line + 1;
  while (stored < n) {
    uint32_t c[4];
    for (int k = 0; k < 4; ++k) {
      if (p[k] == '\0' || p[k] == '\r' || p[k] == '\n') {
        Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
        // A line that ends inside a group still returns the announced count, with only the
        // complete groups stored.
        return n;
      }
      c[k] = (static_cast<uint8_t>(p[k]) - 32) & 0x3F;
    }
    p += 4;
    const uint8_t bytes[3] = {static_cast<uint8_t>(c[0] << 2 | c[1] >> 4), static_cast<uint8_t>(c[1] << 4 | c[2] >> 2),
                              static_cast<uint8_t>(c[2] << 6 | c[3])};
    // Padding bytes in the last group are dropped. For example, "$" with two groups decodes 6
    // bytes and stores 4.
    for (int k = 0; k < 3 && stored < n; ++k) out[stored++] = bytes[k];
  }
  return n;
}
