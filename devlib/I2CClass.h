// The I2C entity (command 8): raw reads and writes on a device's I2C bus, and its pull-up
// resistors.
//
// Requests carry the entity index, the 8-bit bus address byte (bit 0 set for a read), the length
// and the bus speed code, then a write's data. Replies repeat command, index and address byte, then
// the length and a status byte; status bit 7 marks an error whose code is in the low bits (0x83:
// no device answered at that address, aErrNotFound).
#pragma once

#include <cstdint>

#include "devlib/EntityClass.h"

namespace Halvorix::Corvantis {

class I2CClass : public EntityClass {
 public:
  static constexpr uint8_t kCommand = 8;
  // Bytes of one read or write: the reply holds five bytes before them.
  static constexpr uint8_t kMaxTransfer = 23;
  static constexpr uint8_t kMaxSpeed = 3;

  ~I2CClass() override = default;

  // Binds the I2C entity of that index on the module and sets the speed code to 0.
  aErr init(Module* module, uint8_t index);
  // Reads up to length bytes from the device at the bus address (its read address, bit 0 set, is
  // sent); as many as the reply says it holds, never more than length, are copied. aErrSize above
  // kMaxTransfer (nothing is sent); aErrParam for a null buffer with a length; aErrPacket for a
  // reply without a status byte; the status code for an error status.
  aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
  // Writes length bytes to the device at the bus address. Results as for read.
  aErr write(uint8_t address, uint8_t length, const uint8_t* data);
  // Switches the bus pull-up resistors on or off.
  aErr setPullup(bool enable);
  // Bus speed code for later transfers; aErrParam above kMaxSpeed (the code stays).
  aErr setSpeed(uint8_t code);
  aErr getSpeed(uint8_t* code) const;

 private:
  // Sends the request and takes the reply that starts with match; checks its status byte.
  aErr transfer(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchLength, uint8_t* reply,
                uint8_t* replyLength);

  uint8_t speed_ = 0;
};

}  // namespace Halvorix::Corvantis
