/*
 * Emulates the command 8 I2C entity. Handle checks the packet in a fixed order and then reads or
 * writes through a register pointer on devices keyed by even write address. A configured status
 * fault may then override the outcome, and one reply is always sent, whose count is the number of
 * bytes returned.
 */
#include "tools/vdev/I2CBus.h"

#include <algorithm>

namespace vdev {
namespace {

constexpr uint8_t kPullUpAddress = 1;
constexpr uint8_t kMaxSpeedCode = 3;
constexpr uint8_t kStatusError = 0x80;

}  // namespace

I2CBus::I2CBus(const DeviceConfig& config) : faults_(config.faults) {
  // operator[] creates the entry for each configured address; a repeated address overwrites the
  // earlier memory.
  for (const I2CDeviceConfig& d : config.i2cDevices) devices_[d.address].memory = d.memory;
  // A bus module is a device on the bus too (without memory, unless one is given at its address).
  for (const BusModuleConfig& m : config.busModules) devices_.try_emplace(m.address);
}

std::optional<std::vector<uint8_t>> I2CBus::Memory(uint8_t address) const {
  const auto found = devices_.find(address);
  if (found == devices_.end()) return std::nullopt;
  return found->second.memory;
}

void I2CBus::Handle(const Packet& packet, const EntityModel& entities, Answer& answer) {
  if (packet.dataSize < 4) {
    answer.ignored = true;
    return;
  }
  const uint8_t index = packet.data[1];
  const uint8_t address = packet.data[2];
  // A 4-byte packet to address 1 is the pull-up switch, whose length byte is the on/off value; any
  // other odd address is a read.
  const bool pullUp = packet.dataSize == 4 && address == kPullUpAddress;
  const bool read = !pullUp && (address & 1) != 0;
  const uint8_t length = packet.data[3];
  std::vector<uint8_t> readData;

  uint8_t status = 0;
  if (!entities.HasEntity(kI2CCommand, index)) {
    status = kStatusError | kErrInvalidEntity;
  } else if (pullUp) {
    if (length > 1) {
      status = kStatusError | kErrParam;
    } else {
      pullUp_ = length == 1;
    }
  } else if (packet.dataSize < 5) {
    status = kStatusError | kErrShortCommand;
  } else if (packet.data[4] > kMaxSpeedCode) {
    status = kStatusError | kErrParam;
  } else if (length > kMaxTransfer || packet.dataSize != (read ? 5 : 5 + length)) {
    status = kStatusError | kErrSize;
  } else {
    // Bit 0 is dropped so that a read finds the device stored under its write address.
    const auto found = devices_.find(static_cast<uint8_t>(address & 0xFE));
    if (found == devices_.end()) {
      status = kStatusError | kErrNotFound;
    } else if (read) {
      Device& device = found->second;
      for (uint8_t i = 0; i < length; ++i) {
        if (device.memory.empty()) {
          readData.push_back(0);
          continue;
        }
        readData.push_back(device.memory[device.pointer]);
        // e.g. memory of 8 with pointer 6: a 3-byte read returns bytes 6, 7 and 0 and leaves the
        // pointer at 1.
        device.pointer = (device.pointer + 1) % device.memory.size();
      }
    } else if (length > 0) {
      Device& device = found->second;
      const uint8_t* data = packet.data + 5;
      if (!device.memory.empty()) {
        // With 8 bytes of memory, a write of 5, a, b, c stores a, b, c at 5, 6, 7 and leaves the
        // pointer at 0.
        device.pointer = data[0] % device.memory.size();
        for (uint8_t i = 1; i < length; ++i) {
          device.memory[device.pointer] = data[i];
          device.pointer = (device.pointer + 1) % device.memory.size();
        }
      }
    }
  }

  if (faults_.i2cStatus) {
    // The configured status replaces the real one even on success; if it has bit 7 set, read data
    // is dropped.
    status = *faults_.i2cStatus;
    ++answer.faultsPlayed;
  }
  if (status & kStatusError) {
    ++answer.errorReplies;
    readData.clear();
  }
  std::vector<uint8_t> reply(5 + readData.size());
  reply[0] = kI2CCommand;
  reply[1] = index;
  reply[2] = address;
  reply[3] = static_cast<uint8_t>(readData.size());
  reply[4] = status;
  std::copy(readData.begin(), readData.end(), reply.begin() + 5);
  answer.Send(packet.address, reply);
}

}  // namespace vdev
