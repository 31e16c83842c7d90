// The system entity (command 3, index 0): a device's identity, version, routing, reset, name, and
// its power and temperature readings. Each operation is one entity exchange (EntityClass) on the
// option named with it and returns that exchange's result. Values the device defines (units, codes,
// bit sets) pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devlib/EntityClass.h"

namespace Halvorix::Corvantis {

class SystemClass : public EntityClass {
 public:
  static constexpr uint8_t kCommand = 3;
  // Options.
  static constexpr uint8_t kModule = 1;
  static constexpr uint8_t kRouter = 2;
  static constexpr uint8_t kHBInterval = 3;
  static constexpr uint8_t kLED = 4;
  static constexpr uint8_t kBootSlot = 6;
  static constexpr uint8_t kVersion = 7;
  static constexpr uint8_t kModel = 8;
  static constexpr uint8_t kSerialNumber = 9;
  static constexpr uint8_t kSave = 10;
  static constexpr uint8_t kReset = 11;
  static constexpr uint8_t kInputVoltage = 12;
  static constexpr uint8_t kModuleHardwareOffset = 13;
  static constexpr uint8_t kModuleBaseAddress = 14;
  static constexpr uint8_t kModuleSoftwareOffset = 15;
  static constexpr uint8_t kRouterAddressSetting = 16;
  static constexpr uint8_t kRouteToMe = 20;
  static constexpr uint8_t kInputCurrent = 21;
  static constexpr uint8_t kUptime = 22;
  static constexpr uint8_t kMaximumTemperature = 23;
  static constexpr uint8_t kLogEvents = 24;
  static constexpr uint8_t kUnregulatedVoltage = 25;
  static constexpr uint8_t kUnregulatedCurrent = 26;
  static constexpr uint8_t kTemperature = 27;
  static constexpr uint8_t kMinimumTemperature = 28;
  static constexpr uint8_t kInputPowerSource = 29;
  static constexpr uint8_t kInputPowerBehavior = 30;
  static constexpr uint8_t kPowerLimit = 33;
  static constexpr uint8_t kPowerLimitMax = 34;
  static constexpr uint8_t kPowerLimitState = 35;
  static constexpr uint8_t kResetEntityToFactoryDefaults = 36;
  static constexpr uint8_t kResetDeviceToFactoryDefaults = 37;
  static constexpr uint8_t kLinkInterface = 38;
  static constexpr uint8_t kHardwareVersion = 40;
  static constexpr uint8_t kErrors = 41;
  static constexpr uint8_t kLEDMaxBrightness = 42;
  static constexpr uint8_t kBuild = 43;
  static constexpr uint8_t kProtocolFeatures = 45;
  static constexpr uint8_t kInputPowerBehaviorConfig = 31;
  static constexpr uint8_t kName = 32;

  ~SystemClass() override = default;

  // Binds the system entity of that index (0 on every device) on the module.
  aErr init(Module* module, uint8_t index);

  // The module's address.
  aErr getModule(uint8_t* value);
  // Address of the module that routes for it.
  aErr getRouter(uint8_t* value);
  aErr setRouter(uint8_t value);
  // Heartbeat interval.
  aErr getHBInterval(uint8_t* value);
  aErr setHBInterval(uint8_t value);
  aErr getLED(uint8_t* value);
  aErr setLED(uint8_t value);
  aErr getBootSlot(uint8_t* value);
  aErr setBootSlot(uint8_t value);
  // Firmware version, packed as aVersion (major << 24 | minor << 16 | patch).
  aErr getVersion(uint32_t* value);
  // Model number.
  aErr getModel(uint8_t* value);
  aErr getSerialNumber(uint32_t* value);
  aErr save();
  aErr reset();
  aErr getInputVoltage(uint32_t* value);
  aErr getModuleHardwareOffset(uint8_t* value);
  aErr getModuleBaseAddress(uint8_t* value);
  aErr getModuleSoftwareOffset(uint8_t* value);
  aErr setModuleSoftwareOffset(uint8_t value);
  aErr getRouterAddressSetting(uint8_t* value);
  // 1 routes the device network to this module, 0 releases it.
  aErr routeToMe(uint8_t value);
  aErr getInputCurrent(uint32_t* value);
  aErr getUptime(uint32_t* value);
  aErr getMaximumTemperature(int32_t* value);
  aErr logEvents();
  aErr getUnregulatedVoltage(int32_t* value);
  aErr getUnregulatedCurrent(int32_t* value);
  aErr getTemperature(int32_t* value);
  aErr getMinimumTemperature(int32_t* value);
  aErr getInputPowerSource(uint8_t* value);
  aErr getInputPowerBehavior(uint8_t* value);
  aErr setInputPowerBehavior(uint8_t value);
  aErr getPowerLimit(uint32_t* value);
  aErr getPowerLimitMax(uint32_t* value);
  aErr setPowerLimitMax(uint32_t value);
  aErr getPowerLimitState(uint32_t* value);
  aErr resetEntityToFactoryDefaults();
  aErr resetDeviceToFactoryDefaults();
  aErr getLinkInterface(uint8_t* value);
  aErr setLinkInterface(uint8_t value);
  aErr getHardwareVersion(uint32_t* value);
  aErr getErrors(uint32_t* value);
  aErr getLEDMaxBrightness(uint8_t* value);
  aErr setLEDMaxBrightness(uint8_t value);
  // Firmware build number.
  aErr getBuild(uint32_t* value);
  // Bit set of protocol features.
  aErr getProtocolFeatures(uint32_t* value);
  // Power behaviour configuration: an array of 32-bit words moved as bytes. The get asks for up to
  // capacity words and reports in *count the words received (the byte count when it is not a
  // whole number of words).
  aErr getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count);
  aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
  // The device's name, as bytes.
  aErr getName(uint8_t* buffer, size_t size, size_t* length);
  aErr setName(const uint8_t* bytes, size_t length);
};

}  // namespace Halvorix::Corvantis
