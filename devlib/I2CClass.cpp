/*
 * Implements the I2C entity's bus operations. read, write and setPullup each build a request
 * (entity index, address byte, then length and speed or the pull-up flag) and a match (command,
 * index, address byte), then pass both to transfer. transfer sends through
 * EntityClass::sendPacket, takes the first reply that starts with the match, and maps an error
 * status to the device's code. speed_ belongs to each object: init resets it, and every read and
 * write request carries it.
 */
#include "devlib/I2CClass.h"

#include <algorithm>
#include <cstring>

#include "devlib/PacketHelpers.h"

namespace Halvorix::Corvantis {

namespace {

// Reply bytes: command, index, address, length, status, then a read's data.
constexpr uint8_t kLengthAt = 3;
constexpr uint8_t kStatusAt = 4;
constexpr uint8_t kDataAt = 5;
constexpr uint8_t kStatusError = 0x80;
constexpr uint8_t kReadBit = 0x01;
// The pull-up request names address 1, which no device has (bus addresses are even).
constexpr uint8_t kPullupAddress = 1;

}  // namespace

aErr I2CClass::init(Module* module, uint8_t index) {
  const aErr result = EntityClass::init(module, kCommand, index);
  // The speed code is reset only when binding succeeded, so a failed init leaves it as it was.
  if (result == aErrNone) speed_ = 0;
  return result;
}

aErr I2CClass::transfer(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchLength,
                        uint8_t* reply, uint8_t* replyLength) {
  aErr result = sendPacket(kCommand, length, request);
  if (result != aErrNone) return result;
  *replyLength = matchLength;
  // replyLength goes in as the match length and comes back as the reply's data size.
  result = receivePacket(match, replyLength, reply);
  if (result != aErrNone) return result;
  // The status byte sits at offset 4, so a reply needs at least 5 bytes; a shorter one is
  // aErrPacket.
  if (*replyLength <= kStatusAt) return aErrPacket;
  const uint8_t status = reply[kStatusAt];
  // For example, status 0x83 passes code 3 to replyError.
  return (status & kStatusError) != 0 ? replyError(static_cast<uint8_t>(status & ~kStatusError)) : aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
  if (length > kMaxTransfer) return aErrSize;
  if (buffer == nullptr && length > 0) return aErrParam;
  const uint8_t readAddress = static_cast<uint8_t>(address | kReadBit);
  const uint8_t request[] = {getIndex(), readAddress, length, speed_};
  const uint8_t match[] = {kCommand, getIndex(), readAddress};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  const aErr result = transfer(request, sizeof request, match, sizeof match, reply, &replyLength);
  if (result != aErrNone) return result;
  // The copy takes the smallest of three counts: the device's length byte, the asked length, and
  // the bytes after offset 5. For example, a 12-byte reply with length byte 10 and length 8 gives
  // min(10, 8, 7) = 7. transfer ensured at least 5 bytes, so the subtraction stays non-negative.
  const size_t count = std::min<size_t>({reply[kLengthAt], length, static_cast<size_t>(replyLength - kDataAt)});
  if (count > 0) std::memcpy(buffer, reply + kDataAt, count);
  return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
  if (length > kMaxTransfer) return aErrSize;
  if (data == nullptr && length > 0) return aErrParam;
  uint8_t request[aPACKET_MAX_DATA] = {getIndex(), address, length, speed_};
  if (length > 0) std::memcpy(request + 4, data, length);
  // The fourth match byte requires the reply's length field to be 0.
  const uint8_t match[] = {kCommand, getIndex(), address, 0};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  return transfer(request, static_cast<uint8_t>(4 + length), match, sizeof match, reply, &replyLength);
}

aErr I2CClass::setPullup(bool enable) {
  // This request has no length or speed byte; its third byte is the on/off flag.
  const uint8_t request[] = {getIndex(), kPullupAddress, static_cast<uint8_t>(enable ? 1 : 0)};
  const uint8_t match[] = {kCommand, getIndex(), kPullupAddress};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  return transfer(request, sizeof request, match, sizeof match, reply, &replyLength);
}

aErr I2CClass::setSpeed(uint8_t code) {
  // A code above 3 returns aErrParam and leaves speed_ unchanged.
  if (code > kMaxSpeed) return aErrParam;
  speed_ = code;
  return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* code) const {
  if (code == nullptr) return aErrParam;
  *code = speed_;
  return aErrNone;
}

}  // namespace Halvorix::Corvantis
