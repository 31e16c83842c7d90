// The host side of the i.MX boot ROM's serial download protocol: status, write file, jump and read
// register, over USB HID (hidapi) or a serial port. Commands are HID output reports: a report id and the
// 16-byte command, big-endian fields. Used from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <termios.h>

using SDPBytes = std::vector<uint8_t>;

// A byte transport to the boot ROM.
class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() = default;
  // True when the transport is ready.
  virtual bool init() = 0;
  // Sends one report (its first byte is the report id); the number of bytes written, negative on failure.
  virtual long writeData(const SDPBytes& bytes) = 0;
  // Appends what arrives within the time-out; the count appended.
  virtual long readData(SDPBytes& out, int timeoutMs) = 0;
  // ORs the answer word at the offset (in words past the security word) into word; false when the
  // bytes hold no such word.
  virtual bool getDataFromBuffer(const SDPBytes& bytes, uint32_t offset, uint32_t* word) = 0;
};

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
 public:
  // Reports one read call takes at most: a device that never falls quiet cannot hold it.
  static constexpr int MAX_REPORTS_PER_READ = 32;

  HID_SDPLoader(uint16_t vendorId, uint16_t productId) : vendorId_(vendorId), productId_(productId) {}
  ~HID_SDPLoader() override;
  bool init() override;
  long writeData(const SDPBytes& bytes) override;
  long readData(SDPBytes& out, int timeoutMs) override;
  bool getDataFromBuffer(const SDPBytes& bytes, uint32_t offset, uint32_t* word) override;

 private:
  hid_device_* handle_ = nullptr;
  uint16_t vendorId_;
  uint16_t productId_;
  bool initialised_ = false;
};

struct PrivateSerial_SDPLoader {
  int fd = -1;
  std::string path;  // a copy: the caller's text need not outlive the transport
  struct termios settings {};
};

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  // A write that moves no byte for this long ends, reporting what was sent.
  static constexpr int WRITE_STALL_MS = 2000;
  // Bytes one read call takes at most.
  static constexpr size_t MAX_READ_BYTES = 4096;

  explicit Serial_SDPLoader(const char* path);
  ~Serial_SDPLoader() override;
  bool init() override;
  long writeData(const SDPBytes& bytes) override;
  long readData(SDPBytes& out, int timeoutMs) override;
  bool getDataFromBuffer(const SDPBytes& bytes, uint32_t offset, uint32_t* word) override;

 private:
  PrivateSerial_SDPLoader p_;
};

class SDPLoader {
 public:
  static constexpr uint32_t WRITE_COMPLETE = 0x88888888;
  static constexpr uint32_t OTP_FINGERPRINT_LOW = 0x401F4410;
  static constexpr uint32_t OTP_FINGERPRINT_HIGH = 0x401F4420;
  static constexpr size_t DATA_PER_REPORT = 1024;

  SDPLoader() = default;
  ~SDPLoader() = default;

  bool setLoader(std::unique_ptr<SDPLoader_Interface> transport);
  // 0 ready, 6 the transport failed, 1 no transport.
  int init();
  // 0 success, 2 no answer to the status request, 3 the device spoke during the transfer, 4 the final
  // answer was not the completion word (or a report could not be sent whole).
  int writeLoader(const SDPBytes& image, uint32_t loadAddress);
  void startLoader(uint32_t entryAddress);
  // ORs the two fingerprint words into value (low word at bits 0-31); 0, 2 or 7 (a read gave no word).
  int getFingerprint(uint64_t* value);

  // The command reports, for the tests.
  static SDPBytes StatusCommand();
  static SDPBytes WriteFileCommand(uint32_t address, uint32_t size);
  static SDPBytes JumpCommand(uint32_t address);
  static SDPBytes ReadRegisterCommand(uint32_t address);

 private:
  bool _isConnectionAlive();
  bool _expectResponse(int timeoutMs, uint32_t* word);
  bool _readRegister(uint32_t address, uint32_t* word);

  std::unique_ptr<SDPLoader_Interface> transport_;
};
