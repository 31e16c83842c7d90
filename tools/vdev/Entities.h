// The device's entities and their options, answered in the entity-message form:
//
//   request  command, option | 0x40 (get) or | 0x80 (set), index | 0x20, payload
//   reply    command, option (get) or option | 0xC0 (set), index, value in the size that announces its kind
//   error    command, the reply's option byte, index | 0x80, error code
//
// Built in: the system entity (command 3, index 0) with every option of its table, and the I2C entity (command 8,
// index 0; its transfers are not entity messages, see I2CBus.h). Declared options (DeviceConfig::entities) add
// stored values of any kind. Byte payloads travel as up to 24 bytes a packet followed by a sequence byte (bits
// 0-6 a counter from 0 that wraps after 127, bit 7 set while more packets follow); a set is acknowledged once,
// after its last packet.
//
// Not thread-safe; the device guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "tools/vdev/DeviceConfig.h"
#include "tools/vdev/Protocol.h"

namespace vdev {

// False for the command bytes that do not carry entity messages: 0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175.
bool IsEntityCommand(uint8_t command);

// True when the device has this option built in: an option of the system entity (command 3, index 0), or the
// upgrade entity's option 10 (command 95, index 0).
bool IsBuiltInOption(uint8_t command, uint8_t index, uint8_t option);

// Largest byte payloads the device keeps for option 31 of the system entity and for declared byte options.
constexpr size_t kPowerConfigCapacity = 256;
constexpr size_t kDeclaredBytesCapacity = 4096;

class EntityModel {
 public:
  explicit EntityModel(const DeviceConfig& config);

  // Where the payload of a set of a byte option goes instead of being stored: returns 0 when it is taken, else
  // the error code the set is answered with.
  using BytesSink = std::function<uint8_t(const std::vector<uint8_t>&)>;

  // An entity message addressed to the device (IsEntityCommand of data byte 0, or an entity message of the
  // upgrade entity).
  void Handle(const Packet& packet, Answer& answer);
  // Adds a byte option that is only set, whose payloads (up to capacity bytes) go to sink.
  void AddBytesSink(uint8_t command, uint8_t index, uint8_t option, size_t capacity, BytesSink sink);
  // Changes a stored number (the firmware version and build after a reboot); false when there is no such option.
  bool SetValue(uint8_t command, uint8_t index, uint8_t option, uint32_t value);
  // A byte-payload set in progress is abandoned (the link was lost).
  void Reset() { series_.active = false; }

  // Module information: the answer byte of "has UEI" (0: yes, else an error code), how many instances an entity
  // class has, how many options one instance has.
  uint8_t HasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const;
  uint8_t ClassQuantity(uint8_t command) const;
  uint8_t SubClassQuantity(uint8_t command, uint8_t index) const;
  bool HasEntity(uint8_t command, uint8_t index) const;

  // The numbers (byte, short and int options that can be read) whose command, index and option match; 0xFF
  // matches any. In command, index, option order.
  struct Streamable {
    uint8_t command, index, option;
    ValueKind kind;
    bool subindexed;
    uint32_t value;  // subindexed: the value of subindex 0
  };
  std::vector<Streamable> StreamableOptions(uint8_t command, uint8_t index, uint8_t option) const;

  // Stored values, for tests and the device's other parts. Empty when there is no such option.
  std::optional<uint32_t> Value(uint8_t command, uint8_t index, uint8_t option, uint8_t subindex = 0) const;
  std::optional<std::vector<uint8_t>> Bytes(uint8_t command, uint8_t index, uint8_t option) const;

 private:
  struct Option {
    ValueKind kind = ValueKind::kByte;
    bool gettable = true;
    bool settable = true;
    bool subindexed = false;
    uint32_t value = 0;
    std::map<uint8_t, uint32_t> perSubindex;  // subindexed: values set so far; the others hold value
    std::vector<uint8_t> bytes;
    size_t capacity = 0;  // byte payloads: largest accepted set
    BytesSink sink;       // byte payloads: where a set goes instead of bytes
  };
  // A byte-payload set being received: one at a time, as the host sends them.
  struct Series {
    bool active = false;
    uint8_t command = 0, index = 0, option = 0;
    uint8_t expected = 0;  // sequence number due next
    std::vector<uint8_t> data;
    uint8_t failure = 0;  // first error found; answered after the last packet
  };
  struct Request;  // one parsed request (Entities.cpp)

  static uint32_t Key(uint8_t command, uint8_t index, uint8_t option) {
    return uint32_t{command} << 16 | uint32_t{index} << 8 | option;
  }
  void AddOption(uint8_t command, uint8_t index, uint8_t option, const Option& value);
  void Get(const Request& request, Option& option, Answer& answer) const;
  void Set(const Request& request, Option& option, Answer& answer);
  void SetBytes(const Request& request, Option& option, Answer& answer);
  void SendError(const Request& request, uint8_t code, Answer& answer) const;
  std::optional<uint8_t> FaultCode(uint8_t command, uint8_t option) const;

  const DeviceConfig& config_;
  std::map<uint32_t, Option> options_;
  std::set<uint16_t> entities_;  // command << 8 | index
  Series series_;
};

}  // namespace vdev
