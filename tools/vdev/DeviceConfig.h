// Who a simulated device is, what it holds, and which faults it plays.
//
// The same fields are set by vdev's command-line options, by usbsim's --device keys and directly by tests
// (DeviceOptions.h turns the option texts into these fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vdev {

// A device on the I2C bus of the I2C entity, at an 8-bit even (write) address; reads use address | 1. Its
// memory is addressed by the first byte of a write (a register pointer that reads and writes advance).
struct I2CDeviceConfig {
  uint8_t address = 0;
  std::vector<uint8_t> memory;
};

// A module on the I2C network behind this device (which is then its router). It acknowledges I2C writes at its
// bus address and, once a host has taken over the network (system option 20 set to 1), answers on this device's
// link the packets addressed to that bus address: its system entity, module information and echo. The rest of its
// identity (version, build, features, hardware, name capacity) is this device's.
struct BusModuleConfig {
  uint8_t address = 0;  // even bus address, also its module address
  uint32_t serial = 0;
  uint8_t model = 4;
  std::string name = "vdev";
};

// A store slot with its capacity in bytes and its initial contents (at most the capacity).
struct SlotConfig {
  uint8_t store = 0;
  uint8_t slot = 0;
  uint16_t capacity = 0;
  std::vector<uint8_t> contents;
};

// A factory data block of type 0 to 15.
struct FactoryConfig {
  uint8_t type = 0;
  std::vector<uint8_t> data;
};

// The kinds of value an entity option carries on the wire.
enum class ValueKind : uint8_t {
  kCall,   // no value: a set is a trigger
  kByte,   // 8 bits
  kShort,  // 16 bits, most significant first
  kInt,    // 32 bits, most significant first
  kBytes,  // byte payload in sequenced packets
};

// An entity option declared beside the built-in ones (system entity 3 index 0, I2C entity 8 index 0). It shows
// in the module-information answers; when its command is an entity-message command it is also answered: gets
// and sets of a stored value of its kind, one value per subindex when subindexed.
struct EntityDecl {
  uint8_t command = 0;
  uint8_t index = 0;   // 0 to 31
  uint8_t option = 0;  // 0 to 63
  ValueKind kind = ValueKind::kByte;
  bool subindexed = false;
  uint32_t value = 0;          // initial value of a number (of every subindex)
  std::vector<uint8_t> bytes;  // initial value of a byte payload
};

// Faults the device plays on purpose, so that the host's handling of them can be tested.
struct Faults {
  struct Silent {
    uint8_t command = 0;
    std::optional<uint8_t> second;  // the second data byte (option or sub-command); none: every packet
  };
  struct OptionError {
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t code = 0;
  };
  struct OptionRef {
    uint8_t command = 0;
    uint8_t option = 0;
  };

  std::vector<Silent> silent;              // silent=CMD[:SUB]
  bool errorNoCode = false;                // error-no-code
  bool bytesSequenceSkip = false;          // bytes-sequence-skip
  bool bytesShort = false;                 // bytes-short
  bool slotBadSum = false;                 // slot-bad-sum
  bool slotOpenShort = false;              // slot-open-short
  uint32_t slotTimeoutPiece = 0;           // slot-timeout-piece=N (1-based); 0: none
  std::optional<uint8_t> i2cStatus;        // i2c-status=HEX
  std::optional<uint8_t> factoryError;     // factory-error=CODE
  bool wrongEcho = false;                  // wrong-echo
  bool infoShort = false;                  // info-short
  std::vector<OptionError> optionErrors;   // option-error=CMD:OPTION:CODE
  std::vector<OptionRef> replySize6;       // reply-size6=CMD:OPTION
  std::optional<uint32_t> slowBytesAckMs;  // slow-bytes-ack=MS
};

struct DeviceConfig {
  uint8_t model = 4;              // model number (system option 8, the model query)
  uint32_t serial = 0x40F5849A;   // serial number (system option 9; USB serial string "%08X", discovery)
  uint8_t moduleAddress = 6;      // even, non-zero (system option 1)
  uint32_t heartbeatMs = 0;       // 0: no heartbeats; else period of the device's heartbeat
  uint8_t routerAddress = 0;      // system option 2, get and set
  uint32_t version = 0x020B0003;  // firmware version word (system option 7), sent as given
  uint32_t build = 1234;          // firmware build (system option 43, module information 0xFF)
  std::string name = "vdev";      // system option 32
  uint32_t features = 0;          // protocol features (system option 45)
  uint32_t hardware = 0;          // hardware version (system option 40)
  uint32_t nameCapacity = 4096;   // largest name a set accepts, in bytes
  std::vector<I2CDeviceConfig> i2cDevices;
  std::vector<BusModuleConfig> busModules;
  std::vector<SlotConfig> slots;
  std::vector<FactoryConfig> factory;
  std::vector<EntityDecl> entities;
  Faults faults;
};

// True when the configuration can be played (module address even and non-zero).
bool IsValidConfig(const DeviceConfig& config);

// Checks everything the options cannot check one at a time: module address, name within the name capacity,
// slot contents within capacity, no store slot, factory type, I2C address, bus module or entity option given
// twice, no bus module at the device's own address, no declared option that the device has built in. Returns
// false with a message in error.
bool CheckConfig(const DeviceConfig& config, std::string& error);

}  // namespace vdev
