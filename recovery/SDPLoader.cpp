/*
 * Sends a boot ROM's download commands over either a HID device (hidapi) or a raw serial tty,
 * behind the same transport interface. SDPLoader takes ownership of one transport through
 * setLoader, which must come before init and every other call. Each command is a 17-byte report
 * with a leading report id; the serial transport drops that id. A status command confirms that the
 * device is alive before writeLoader streams an image in data reports or getFingerprint reads two
 * registers. The answer word is extracted differently by each transport's getDataFromBuffer.
 */
#include "recovery/SDPLoader.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/Log.h"
#include "devlib/common/aThread.h"

namespace {

constexpr size_t kCommandReport = 17;
constexpr uint8_t kCommandId = 1;
constexpr uint8_t kDataId = 2;
constexpr uint8_t kSecurityId = 3;
constexpr int kAliveAttempts = 5;
constexpr int kAnswerMs = 100;

// Layout: report id, then the type, address, format and count, with multi-byte fields big-endian.
// The remaining bytes are zero. For example, type 0x0404 puts 0x04 in bytes 1 and 2.
SDPBytes Command(uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
  SDPBytes c(kCommandReport, 0);
  c[0] = kCommandId;
  c[1] = static_cast<uint8_t>(type >> 8);
  c[2] = static_cast<uint8_t>(type);
  for (int i = 0; i < 4; ++i) c[3 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
  c[7] = format;
  for (int i = 0; i < 4; ++i) c[8 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
  return c;
}

uint32_t LittleWord(const SDPBytes& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

// ---- HID ----

HID_SDPLoader::~HID_SDPLoader() {
  // initialised_ is set only after hid_init succeeded, so hid_exit is paired with a real init.
  if (handle_ != nullptr) hid_close(reinterpret_cast<hid_device*>(handle_));
  if (initialised_) hid_exit();
}

bool HID_SDPLoader::init() {
  // hid_enumerate(0, 0) lists every device, and the vendor and product ids are matched here, so
  // only the first match is opened.
  if (hid_init() != 0) return false;
  initialised_ = true;
  // The first device with the two ids, found in the whole list and opened by its path.
  hid_device_info* devices = hid_enumerate(0, 0);
  for (hid_device_info* d = devices; d != nullptr && handle_ == nullptr; d = d->next) {
    Log::log(DEBUG_iMXSerial, "HID device %04X:%04X at %s\n", d->vendor_id, d->product_id, d->path ? d->path : "");
    if (d->vendor_id == vendorId_ && d->product_id == productId_ && d->path != nullptr) {
      handle_ = reinterpret_cast<hid_device_*>(hid_open_path(d->path));
    }
  }
  hid_free_enumeration(devices);
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
  if (handle_ == nullptr) Log::log(DEBUG_iMXSerial, "%ls\n", hid_error(nullptr));
  return handle_ != nullptr;
}

long HID_SDPLoader::writeData(const SDPBytes& bytes) {
  if (handle_ == nullptr || bytes.empty()) return -1;
  return hid_write(reinterpret_cast<hid_device*>(handle_), bytes.data(), bytes.size());
}

long HID_SDPLoader::readData(SDPBytes& out, int timeoutMs) {
  if (handle_ == nullptr) return -1;
  long total = 0;
  for (int reports = 0; reports < MAX_REPORTS_PER_READ; ++reports) {
    uint8_t buffer[65] = {};
    const int got = hid_read_timeout(reinterpret_cast<hid_device*>(handle_), buffer, sizeof buffer, timeoutMs);
    if (got <= 0) break;
    // A report with id 3 is cut to its first 5 bytes, the id and four status bytes. Other reports
    // are kept whole.
    const size_t keep = buffer[0] == kSecurityId ? (got < 5 ? static_cast<size_t>(got) : 5) : static_cast<size_t>(got);
    out.insert(out.end(), buffer, buffer + keep);
    total += static_cast<long>(keep);
  }
  return total;
}

bool HID_SDPLoader::getDataFromBuffer(const SDPBytes& bytes, uint32_t offset, uint32_t* word) {
  // Expects exactly 70 bytes, a 5-byte status report followed by a 65-byte report. With offset 0,
  // the word starts at byte 6, just after the second report's id. The word is ORed in, so the
  // caller must clear it first.
  if (bytes.size() != 70 || offset > 15) return false;
  *word |= LittleWord(bytes, offset + 6);
  return true;
}

// ---- serial ----

Serial_SDPLoader::Serial_SDPLoader(const char* path) {
  if (path != nullptr) p_.path = path;
}

Serial_SDPLoader::~Serial_SDPLoader() {
  if (p_.fd >= 0) {
    tcflush(p_.fd, TCIOFLUSH);
    close(p_.fd);
  }
}

bool Serial_SDPLoader::init() {
  // A second call reuses the open descriptor.
  if (p_.fd >= 0) return true;
  p_.fd = open(p_.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (p_.fd < 0) return false;
  // A path that is not a terminal is closed again and reported as a failure.
  if (!isatty(p_.fd)) {
    close(p_.fd);
    p_.fd = -1;
    return false;
  }
  struct termios& t = p_.settings;
  memset(&t, 0, sizeof t);
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  // Raw 8-bit mode at 115200 with no input or output processing. CLOCAL makes modem control lines
  // irrelevant.
  t.c_cflag = CS8 | CREAD | CLOCAL;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  tcsetattr(p_.fd, TCSAFLUSH, &t);
  // Waits a second, then flushes both directions so that anything that arrived while the port
  // settled is dropped.
  aTime_MSSleep(1000);
  tcflush(p_.fd, TCIOFLUSH);
  return true;
}

long Serial_SDPLoader::writeData(const SDPBytes& bytes) {
  if (p_.fd < 0 || bytes.empty()) return -1;
  // Only the bytes after the report id are written, so a full write returns size - 1.
  const uint8_t* data = bytes.data() + 1;  // no report id on a serial line
  const size_t length = bytes.size() - 1;
  size_t sent = 0;
  while (sent < length) {
    const ssize_t n = write(p_.fd, data + sent, length - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero return or EAGAIN means the port is full and leads to the wait below. Any other error
    // ends the write with the count sent so far.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    // The line is full: wait until it takes bytes again, at most the stall bound.
    pollfd room = {p_.fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&room, 1, WRITE_STALL_MS)) < 0 && errno == EINTR) {
    }
    if (ready <= 0 || (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      Log::log(DEBUG_iMXSerial, "Serial write made no progress for %d ms: %zu of %zu bytes sent\n", WRITE_STALL_MS,
               sent, length);
      break;
    }
  }
  return static_cast<long>(sent);
}

long Serial_SDPLoader::readData(SDPBytes& out, int timeoutMs) {
  if (p_.fd < 0) return -1;
  // The delay is taken before reading. Reads on the non-blocking descriptor then collect only what
  // has already arrived, up to MAX_READ_BYTES. With a timeout of 0, only bytes already waiting are
  // collected.
  if (timeoutMs > 0) aTime_MSSleep(static_cast<uint64_t>(timeoutMs));
  long count = 0;
  uint8_t byte = 0;
  while (static_cast<size_t>(count) < MAX_READ_BYTES && read(p_.fd, &byte, 1) == 1) {
    out.push_back(byte);
    ++count;
  }
  return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const SDPBytes& bytes, uint32_t offset, uint32_t* word) {
  // There is no report id here: the word follows the four status bytes. Offset 0 needs at least 8
  // bytes and reads bytes 4 to 7.
  if (offset > 15 || bytes.size() < (offset + 2) * 4) return false;
  *word |= LittleWord(bytes, offset + 4);
  return true;
}

// ---- protocol ----

SDPBytes SDPLoader::StatusCommand() {
  return Command(0x0505, 0, 0, 0);
}
SDPBytes SDPLoader::WriteFileCommand(uint32_t address, uint32_t size) {
  return Command(0x0404, address, 0x20, size);
}
SDPBytes SDPLoader::JumpCommand(uint32_t address) {
  return Command(0x0B0B, address, 0, 0);
}
SDPBytes SDPLoader::ReadRegisterCommand(uint32_t address) {
  return Command(0x0101, address, 0x20, 4);
}

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface> transport) {
  if (!transport || transport_) return false;
  transport_ = std::move(transport);
  return true;
}

int SDPLoader::init() {
  if (!transport_) return 1;
  // Returns 1 when no transport is set and 6 when the transport fails to open.
  return transport_->init() ? 0 : 6;
}

bool SDPLoader::_expectResponse(int timeoutMs, uint32_t* word) {
  SDPBytes answer;
  transport_->readData(answer, timeoutMs);
  *word = 0;
  return transport_->getDataFromBuffer(answer, 0, word);
}

bool SDPLoader::_isConnectionAlive() {
  if (!transport_) return false;
  // Up to five status commands, each given 100 ms for an answer.
  for (int attempt = 0; attempt < kAliveAttempts; ++attempt) {
    transport_->writeData(StatusCommand());
    uint32_t word = 0;
    if (_expectResponse(kAnswerMs, &word)) return true;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

int SDPLoader::writeLoader(const SDPBytes& image, uint32_t loadAddress) {
  if (!_isConnectionAlive()) return 2;
  transport_->writeData(WriteFileCommand(loadAddress, static_cast<uint32_t>(image.size())));
  size_t done = 0;
  while (done < image.size()) {
    SDPBytes spoke;
    // Any bytes that arrive mid-transfer abort the transfer, because the device only speaks here
    // to report a problem.
    if (transport_->readData(spoke, 0) > 0) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return 3;
    }
    const size_t take = image.size() - done < DATA_PER_REPORT ? image.size() - done : DATA_PER_REPORT;
    SDPBytes report(1 + take);
    report[0] = kDataId;
    memcpy(report.data() + 1, image.data() + done, take);
    const long written = transport_->writeData(report);
    Log::log(DEBUG_iMXSerial, "Wrote %ld bytes\n", written);
    // A report that did not go out whole leaves the device waiting for bytes that never come; the rest
    // of the image would only wait the same way.
    if (written < static_cast<long>(take)) {
      Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
      return 4;
    }
    done += take;
  }
  uint32_t word = 0;
  // The transfer counts as successful only when the final answer word equals WRITE_COMPLETE.
  if (_expectResponse(kAnswerMs, &word) && word == WRITE_COMPLETE) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return 0;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return 4;
}

void SDPLoader::startLoader(uint32_t entryAddress) {
  if (!transport_) return;
  transport_->writeData(JumpCommand(entryAddress));
  SDPBytes ignored;
  // Whatever the device answers to the jump is read and discarded.
  transport_->readData(ignored, kAnswerMs);
}

bool SDPLoader::_readRegister(uint32_t address, uint32_t* word) {
  transport_->writeData(ReadRegisterCommand(address));
  return _expectResponse(kAnswerMs, word);
}

int SDPLoader::getFingerprint(uint64_t* value) {
  if (!_isConnectionAlive()) return 2;
  uint32_t low = 0, high = 0;
  if (!_readRegister(OTP_FINGERPRINT_LOW, &low)) return 7;
  if (!_readRegister(OTP_FINGERPRINT_HIGH, &high)) return 7;
  *value |= static_cast<uint64_t>(low) | static_cast<uint64_t>(high) << 32;
  return 0;
}
