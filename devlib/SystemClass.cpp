/*
 * Turns each system-entity operation into one EntityClass exchange on its option: 8-bit and 32-bit
 * gets and sets, value-less calls, and byte-array gets and sets. init passes command 3 and the
 * index to EntityClass::init, and the other methods' exchanges build on that binding. Most methods
 * only forward and return the helper's result. The signed readings and the word-array
 * configuration add their own argument checks and conversions around the helpers.
 */
#include "devlib/SystemClass.h"

#include <cstdint>

namespace Halvorix::Corvantis {

aErr SystemClass::init(Module* module, uint8_t index) {
  // kCommand (3) fixes the entity class, and the index picks the instance, which is 0 for the
  // system entity.
  return EntityClass::init(module, kCommand, index);
}

aErr SystemClass::getModule(uint8_t* value) {
  return getUEI8(kModule, value);
}

aErr SystemClass::getRouter(uint8_t* value) {
  return getUEI8(kRouter, value);
}

aErr SystemClass::setRouter(uint8_t value) {
  return setUEI8(kRouter, value);
}

aErr SystemClass::getHBInterval(uint8_t* value) {
  return getUEI8(kHBInterval, value);
}

aErr SystemClass::setHBInterval(uint8_t value) {
  return setUEI8(kHBInterval, value);
}

aErr SystemClass::getLED(uint8_t* value) {
  return getUEI8(kLED, value);
}

aErr SystemClass::setLED(uint8_t value) {
  return setUEI8(kLED, value);
}

aErr SystemClass::getBootSlot(uint8_t* value) {
  return getUEI8(kBootSlot, value);
}

aErr SystemClass::setBootSlot(uint8_t value) {
  return setUEI8(kBootSlot, value);
}

// The packed aVersion word is returned unchanged, so unpacking major, minor and patch is left to
// the caller.
aErr SystemClass::getVersion(uint32_t* value) {
  return getUEI32(kVersion, value);
}

aErr SystemClass::getModel(uint8_t* value) {
  return getUEI8(kModel, value);
}

aErr SystemClass::getSerialNumber(uint32_t* value) {
  return getUEI32(kSerialNumber, value);
}

// Save and reset carry no value. Each returns callUEI's result for its option.
aErr SystemClass::save() {
  return callUEI(kSave);
}

aErr SystemClass::reset() {
  return callUEI(kReset);
}

aErr SystemClass::getInputVoltage(uint32_t* value) {
  return getUEI32(kInputVoltage, value);
}

aErr SystemClass::getModuleHardwareOffset(uint8_t* value) {
  return getUEI8(kModuleHardwareOffset, value);
}

aErr SystemClass::getModuleBaseAddress(uint8_t* value) {
  return getUEI8(kModuleBaseAddress, value);
}

aErr SystemClass::getModuleSoftwareOffset(uint8_t* value) {
  return getUEI8(kModuleSoftwareOffset, value);
}

aErr SystemClass::setModuleSoftwareOffset(uint8_t value) {
  return setUEI8(kModuleSoftwareOffset, value);
}

aErr SystemClass::getRouterAddressSetting(uint8_t* value) {
  return getUEI8(kRouterAddressSetting, value);
}

// Routing is a plain 8-bit set on option 20: 1 routes and 0 releases. Any other value goes to the
// device without a check here.
aErr SystemClass::routeToMe(uint8_t value) {
  return setUEI8(kRouteToMe, value);
}

aErr SystemClass::getInputCurrent(uint32_t* value) {
  return getUEI32(kInputCurrent, value);
}

aErr SystemClass::getUptime(uint32_t* value) {
  return getUEI32(kUptime, value);
}

// Reads through an unsigned buffer and then converts, so a raw 0xFFFFFFF6 becomes -10. The output
// is written on aErrNone and on aErrStreamStale, and left as it was for any other result.
aErr SystemClass::getMaximumTemperature(int32_t* value) {
  // Checked here because the caller's pointer is never handed to getUEI32, which gets the local
  // raw instead.
  if (value == nullptr) return aErrParam;
  uint32_t raw = 0;
  const aErr result = getUEI32(kMaximumTemperature, &raw);
  if (result == aErrNone || result == aErrStreamStale) *value = static_cast<int32_t>(raw);
  return result;
}

aErr SystemClass::logEvents() {
  return callUEI(kLogEvents);
}

// Same pattern as getMaximumTemperature: a null output is aErrParam, and only aErrNone or
// aErrStreamStale write the signed value.
aErr SystemClass::getUnregulatedVoltage(int32_t* value) {
  if (value == nullptr) return aErrParam;
  uint32_t raw = 0;
  const aErr result = getUEI32(kUnregulatedVoltage, &raw);
  if (result == aErrNone || result == aErrStreamStale) *value = static_cast<int32_t>(raw);
  return result;
}

aErr SystemClass::getUnregulatedCurrent(int32_t* value) {
  if (value == nullptr) return aErrParam;
  uint32_t raw = 0;
  const aErr result = getUEI32(kUnregulatedCurrent, &raw);
  if (result == aErrNone || result == aErrStreamStale) *value = static_cast<int32_t>(raw);
  return result;
}

aErr SystemClass::getTemperature(int32_t* value) {
  if (value == nullptr) return aErrParam;
  uint32_t raw = 0;
  const aErr result = getUEI32(kTemperature, &raw);
  if (result == aErrNone || result == aErrStreamStale) *value = static_cast<int32_t>(raw);
  return result;
}

// The raw word is reinterpreted as signed just as in the other temperature reads, with no scaling
// applied.
aErr SystemClass::getMinimumTemperature(int32_t* value) {
  if (value == nullptr) return aErrParam;
  uint32_t raw = 0;
  const aErr result = getUEI32(kMinimumTemperature, &raw);
  if (result == aErrNone || result == aErrStreamStale) *value = static_cast<int32_t>(raw);
  return result;
}

aErr SystemClass::getInputPowerSource(uint8_t* value) {
  return getUEI8(kInputPowerSource, value);
}

aErr SystemClass::getInputPowerBehavior(uint8_t* value) {
  return getUEI8(kInputPowerBehavior, value);
}

aErr SystemClass::setInputPowerBehavior(uint8_t value) {
  return setUEI8(kInputPowerBehavior, value);
}

aErr SystemClass::getPowerLimit(uint32_t* value) {
  return getUEI32(kPowerLimit, value);
}

aErr SystemClass::getPowerLimitMax(uint32_t* value) {
  return getUEI32(kPowerLimitMax, value);
}

aErr SystemClass::setPowerLimitMax(uint32_t value) {
  return setUEI32(kPowerLimitMax, value);
}

aErr SystemClass::getPowerLimitState(uint32_t* value) {
  return getUEI32(kPowerLimitState, value);
}

aErr SystemClass::resetEntityToFactoryDefaults() {
  return callUEI(kResetEntityToFactoryDefaults);
}

aErr SystemClass::resetDeviceToFactoryDefaults() {
  return callUEI(kResetDeviceToFactoryDefaults);
}

aErr SystemClass::getLinkInterface(uint8_t* value) {
  return getUEI8(kLinkInterface, value);
}

aErr SystemClass::setLinkInterface(uint8_t value) {
  return setUEI8(kLinkInterface, value);
}

aErr SystemClass::getHardwareVersion(uint32_t* value) {
  return getUEI32(kHardwareVersion, value);
}

aErr SystemClass::getErrors(uint32_t* value) {
  return getUEI32(kErrors, value);
}

aErr SystemClass::getLEDMaxBrightness(uint8_t* value) {
  return getUEI8(kLEDMaxBrightness, value);
}

aErr SystemClass::setLEDMaxBrightness(uint8_t value) {
  return setUEI8(kLEDMaxBrightness, value);
}

aErr SystemClass::getBuild(uint32_t* value) {
  return getUEI32(kBuild, value);
}

aErr SystemClass::getProtocolFeatures(uint32_t* value) {
  return getUEI32(kProtocolFeatures, value);
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count) {
  // A capacity of 0 is refused. The upper bound keeps capacity * 4 from overflowing size_t, so
  // capacity 8 becomes a 32-byte request.
  if (words == nullptr || count == nullptr || capacity == 0 || capacity > SIZE_MAX / sizeof(uint32_t)) {
    return aErrParam;
  }
  const aErr result =
      getUEIBytes(kInputPowerBehaviorConfig, reinterpret_cast<uint8_t*>(words), capacity * sizeof(uint32_t), count);
  // Only on success does getUEIBytesCheck turn the received byte count into words, so 12 bytes
  // give 3. The result of the read is returned either way.
  if (result == aErrNone) getUEIBytesCheck(count, sizeof(uint32_t));
  return result;
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
  // A null array is accepted only with count 0, which passes zero bytes to setUEIBytes. The bound
  // keeps count * 4 from overflowing.
  if ((words == nullptr && count > 0) || count > SIZE_MAX / sizeof(uint32_t)) return aErrParam;
  return setUEIBytes(kInputPowerBehaviorConfig, reinterpret_cast<const uint8_t*>(words), count * sizeof(uint32_t));
}

// There are no checks of its own here: buffer, size and length go to getUEIBytes unchanged, and
// *length counts bytes.
aErr SystemClass::getName(uint8_t* buffer, size_t size, size_t* length) {
  return getUEIBytes(kName, buffer, size, length);
}

// The name is sent as raw bytes of the given length, with no terminator added or required.
aErr SystemClass::setName(const uint8_t* bytes, size_t length) {
  return setUEIBytes(kName, bytes, length);
}

}  // namespace Halvorix::Corvantis
