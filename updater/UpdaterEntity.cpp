#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <cstring>

#include "app/Log.h"
#include "devlib/Link.h"
#include "devlib/SystemClass.h"
#include "devlib/common/aPacket.h"
#include "devlib/common/aThread.h"

using Halvorix::Corvantis::Link;
using Halvorix::Corvantis::Module;
using Halvorix::Corvantis::SystemClass;

namespace {

// Reply sizes (data bytes) of the answers.
constexpr uint8_t kInitReplyMinSize = 6;  // 95 0 base(4)
constexpr uint8_t kDataAckSize = 3;       // 95 1 count
constexpr uint8_t kStatusSize = 3;        // 95 7 status: WRITE's answer, or any refusal
constexpr uint8_t kPrepareReplySize = 5;  // 95 7 status size(2)
constexpr uint8_t kSumReplySize = 7;      // 95 7 status sum(4)
constexpr uint32_t kLoadAddressSize = 4;
// The option byte of the acknowledgement of a set of option 10 (option + 0xC0), taken as a raw reply kind.
constexpr uint8_t kPayloadAckOption = UpdaterEntity::val_UPGRADE_DATA_UEI | 0xC0;
constexpr uint8_t kErrorIndexBit = 0x80;
// Stale replies taken in one pass: a device that keeps sending them cannot hold the host.
constexpr int kMaxStaleReplies = 64;

const char* SubName(uint8_t sub) {
  switch (sub) {
    case UpdaterEntity::val_UPGRADE_INIT:
      return "UPGRADE_INIT";
    case UpdaterEntity::val_UPGRADE_DATA:
      return "UPGRADE_DATA";
    case UpdaterEntity::val_UPGRADE_LOAD:
      return "UPGRADE_LOAD";
    case UpdaterEntity::val_UPGRADE_PREPARE:
      return "UPGRADE_PREPARE";
    case UpdaterEntity::val_UPGRADE_SUM:
      return "UPGRADE_SUM";
    case UpdaterEntity::val_UPGRADE_WRITE:
      return "UPGRADE_WRITE";
    case UpdaterEntity::val_UPGRADE_DATA_UEI:
      return "UPGRADE_DATA_UEI";
    default:
      return "no request";
  }
}

}  // namespace

UpdaterEntity::UpdaterEntity() = default;

int UpdaterEntity::kindOf(uint8_t reply) {
  switch (reply) {
    case val_UPGRADE_DATA:
      return kDataAck;
    case val_UPGRADE_STATUS:
      return kStatusReply;
    case kPayloadAckOption:
      return kPayloadAck;
    default:
      return -1;
  }
}

aErr UpdaterEntity::init(Module* target, uint8_t index, bool verify, bool isRouted) {
  module = target;
  verifySum = verify;
  routed = isRouted;
  ueiData = false;
  loaderRunning = false;
  for (int kind = 0; kind < kReplyKinds; ++kind) latest_[kind] = earlier_[kind] = Exchange{};
  mismatch_.reset();
  foreign_.reset();
  return EntityClass::init(target, cmdUPGRADE, index);
}

bool UpdaterEntity::answers(uint8_t sub, uint8_t size, const uint8_t* data) {
  const bool refusal = size == kStatusSize && data[2] != 0;
  switch (sub) {
    case val_UPGRADE_INIT:
      return size >= kInitReplyMinSize;
    case val_UPGRADE_DATA:
      return size == kDataAckSize;
    case val_UPGRADE_LOAD:
      return true;  // nothing beyond the first two bytes is read
    case val_UPGRADE_PREPARE:
      return size == kPrepareReplySize || refusal;
    case val_UPGRADE_SUM:
      return size == kSumReplySize || refusal;
    case val_UPGRADE_WRITE:
      return size == kStatusSize;
    case val_UPGRADE_DATA_UEI:
      // The set's acknowledgement, or its error reply with the code.
      return (data[2] & kErrorIndexBit) == 0 ? size == kStatusSize : size >= kStatusSize + 1;
    default:
      return false;
  }
}

bool UpdaterEntity::contradicts(const Exchange& exchange, uint8_t size, const uint8_t* data) {
  // Nothing taken: a late answer to a request that gave up, whose failure stands.
  if (exchange.size == 0 || !answers(exchange.request, size, data)) return false;
  if (exchange.request == val_UPGRADE_DATA_UEI) {
    // The index byte's low bits are not part of the answer.
    const bool error = (data[2] & kErrorIndexBit) != 0;
    return error != ((exchange.data[2] & kErrorIndexBit) != 0) || (error && data[3] != exchange.data[3]);
  }
  return size != exchange.size || std::memcmp(data + 2, exchange.data + 2, size - 2u) != 0;
}

bool UpdaterEntity::heldAgainst(const Exchange& exchange, uint8_t size, const uint8_t* data) {
  if (!contradicts(exchange, size, data)) return false;
  Log::log(0, "NETWORK: a late reply {%d, %d} of %d bytes contradicts the answer taken to %s\n", data[0], data[1], size,
           SubName(exchange.request));
  return true;
}

aErr UpdaterEntity::dropStale(uint8_t reply, uint32_t waitMs) {
  const uint8_t match[] = {cmdUPGRADE, reply};
  const int kind = kindOf(reply);
  const uint64_t deadline = aTime_GetMSTicks() + waitMs;
  aErr result = aErrNone;
  for (int taken = 0; taken < kMaxStaleReplies; ++taken) {
    const uint64_t now = aTime_GetMSTicks();
    uint8_t data[aPACKET_MAX_DATA];
    uint8_t size = sizeof match;
    uint8_t from = 0;
    if (receivePacket(match, &size, data, now < deadline ? static_cast<uint32_t>(deadline - now) : 0, &from) !=
        aErrNone) {
      break;
    }
    if (from != moduleAddress()) {
      noteForeign(from, size, data);
      continue;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: dropped a stale reply {%d, %d} of %d bytes\n", cmdUPGRADE, reply, size);
    if (kind >= 0 && heldAgainst(latest_[kind], size, data)) result = aErrDuplicate;
  }
  return result;
}

aErr UpdaterEntity::beginExchange(uint8_t sub, uint8_t reply) {
  if (module == nullptr || module->getLink() == nullptr) return aErrResource;
  if (limits != nullptr && limits->Expired()) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: the update's deadline has passed; {%d, %d} not sent\n", cmdUPGRADE, sub);
    return aErrTimeout;
  }
  // A reply that came after its request gave up, or a second copy of one, must not answer this request.
  foreign_.reset();
  const aErr err = dropStale(reply);
  if (err != aErrNone) return err;
  if (sub == val_UPGRADE_PREPARE) {
    // A new block: the data of earlier ones is no longer in question, and its sum check is yet to come.
    latest_[kDataAck] = earlier_[kDataAck] = Exchange{};
    latest_[kPayloadAck] = earlier_[kPayloadAck] = Exchange{};
    mismatch_.reset();
  }
  if (const int kind = kindOf(reply); kind >= 0) {
    earlier_[kind] = latest_[kind];
    latest_[kind] = Exchange{};
    latest_[kind].request = sub;
  }
  return aErrNone;
}

aErr UpdaterEntity::request(uint8_t sub, const uint8_t* arguments, uint8_t length, uint8_t reply) {
  uint8_t bytes[Link::kMaxRawData];
  if (length + 1u > sizeof bytes) return aErrParam;
  const aErr err = beginExchange(sub, reply);
  if (err != aErrNone) return err;
  bytes[0] = sub;
  std::copy(arguments, arguments + length, bytes + 1);
  return sendPacket(cmdUPGRADE, static_cast<uint8_t>(length + 1), bytes);
}

aErr UpdaterEntity::awaitAnswer(uint8_t sub, uint8_t reply, uint8_t* length, uint8_t* buffer) {
  const uint8_t match[] = {cmdUPGRADE, reply};
  const int kind = kindOf(reply);
  const uint64_t deadline = aTime_GetMSTicks() + Link::kReplyTimeoutMs;
  bool dropped = false;
  for (bool last = false; !last;) {
    // Past the deadline, one more look at what has come already.
    const uint64_t now = aTime_GetMSTicks();
    last = now >= deadline;
    uint8_t size = sizeof match;
    uint8_t from = 0;
    const aErr err = receivePacket(match, &size, buffer, last ? 0 : static_cast<uint32_t>(deadline - now), &from);
    if (err == aErrTimeout) continue;
    if (err != aErrNone) return err;
    if (from != moduleAddress()) {
      dropped = true;
      noteForeign(from, size, buffer);
      continue;
    }
    if (answers(sub, size, buffer)) {
      if (kind >= 0) {
        latest_[kind].size = size;
        std::memcpy(latest_[kind].data, buffer, size);
      }
      *length = size;
      return aErrNone;
    }
    dropped = true;
    Log::log(DEBUG_Network_FIRM, "NETWORK: dropped a reply {%d, %d} of %d bytes that does not answer %s\n", cmdUPGRADE,
             reply, size, SubName(sub));
    if (kind >= 0 && heldAgainst(earlier_[kind], size, buffer)) return aErrDuplicate;
  }
  return dropped ? aErrPacket : aErrTimeout;
}

void UpdaterEntity::noteForeign(uint8_t from, uint8_t size, const uint8_t* data) {
  Log::log(0, "NETWORK: dropped a reply {%d, %d} of %d bytes from module %02X: the loader asked is module %02X's\n",
           data[0], data[1], size, from, moduleAddress());
  foreign_ = ForeignReply{from, moduleAddress()};
}

void UpdaterEntity::forgetAnswer(ReplyKind kind) {
  latest_[kind].size = 0;
}

aErr UpdaterEntity::settle() {
  aErr result = aErrNone;
  for (uint8_t reply : {val_UPGRADE_STATUS, val_UPGRADE_DATA, kPayloadAckOption}) {
    if (const aErr err = dropStale(reply); err != aErrNone) result = err;
  }
  return result;
}

aErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  aErr err = request(val_UPGRADE_INIT, nullptr, 0, val_UPGRADE_INIT);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", static_cast<int>(err));
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  err = awaitAnswer(val_UPGRADE_INIT, val_UPGRADE_INIT, &length, reply);
  if (err != aErrNone) return err;  // aErrPacket when only replies without the load base came
  const uint32_t base = _big_endian_word(reply + 2);
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  // A reply without the state byte is a device that does not tell: taken as its firmware answering.
  loaderRunning = length > kInitReplyMinSize && reply[kInitReplyMinSize] == kLoaderRunningState;
  if (loaderRunning) Log::log(DEBUG_Network_FIRM, "NETWORK: the boot loader runs\n");
  return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
           blockSize);
  if (data == nullptr || length < kLoadAddressSize) return aErrParam;
  const uint32_t address = _big_endian_word(data);
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags, data[0],
           data[1], data[2], data[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(address));
  const uint8_t arguments[] = {flags, data[0], data[1], data[2], data[3]};
  aErr err = request(val_UPGRADE_PREPARE, arguments, sizeof arguments, val_UPGRADE_STATUS);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", static_cast<int>(err));
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t size = 0;
  err = awaitAnswer(val_UPGRADE_PREPARE, val_UPGRADE_STATUS, &size, reply);
  if (err != aErrNone) return err;  // aErrPacket when only replies that are not PREPARE's came
  if (reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    forgetAnswer(kStatusReply);
    return aErrInvalidOption;
  }
  blockSize = static_cast<uint16_t>((reply[3] << 8) | reply[4]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
  return aErrNone;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < kLoadAddressSize) return aErrParam;
  const uint32_t hostOrder = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                             (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", hostOrder,
           static_cast<int>(length - kLoadAddressSize));
  uint32_t count = 0;
  return _block_transfer(data + kLoadAddressSize, length - kLoadAddressSize, count);
}

aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& count, uint32_t& sum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
           static_cast<int>(length));
  aErr err = beginExchange(val_UPGRADE_DATA_UEI, kPayloadAckOption);
  if (err == aErrNone) err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
  if (err == aErrNone) {
    // What the entity took: a success (its index bits are not compared).
    Exchange& taken = latest_[kPayloadAck];
    taken.size = kStatusSize;
    taken.data[0] = cmdUPGRADE;
    taken.data[1] = kPayloadAckOption;
    taken.data[2] = getIndex();
  }
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", static_cast<int>(err));
    return err;
  }
  for (uint32_t i = 0; i < length; ++i) sum += data[i];
  count = 1;
  return aErrNone;
}

aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& count) {
  uint32_t sum = 0;
  aErr err = aErrNone;
  mismatch_.reset();
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  if (length > 0 && data == nullptr) return aErrParam;
  uint32_t remaining = length;
  if (ueiData) {
    err = _block_transfer_uei_helper(data, length, count, sum);
    if (err != aErrNone) return err;
    remaining = 0;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
  } else {
    int sends = 0;  // of the packet now due
    while (remaining > 0 && err == aErrNone) {
      const auto chunk = static_cast<uint8_t>(std::min<uint32_t>(remaining, kMaxDataBytes));
      const uint8_t* bytes = data + (length - remaining);
      if (sends == kMaxDataSends) {
        Log::log(0, "\nNETWORK: data packet not taken after %d attempts\n", kMaxDataSends);
        err = aErrPacket;
        break;
      }
      ++sends;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", chunk);
      err = request(val_UPGRADE_DATA, bytes, chunk, val_UPGRADE_DATA);
      if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", static_cast<int>(err));
        break;
      }
      uint8_t reply[aPACKET_MAX_DATA];
      uint8_t size = 0;
      err = awaitAnswer(val_UPGRADE_DATA, val_UPGRADE_DATA, &size, reply);
      if (err == aErrDuplicate) break;
      if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        err = aErrPacket;
        break;
      }
      if (reply[2] != chunk) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2], chunk);
        continue;  // the same bytes again
      }
      for (uint8_t i = 0; i < chunk; ++i) sum += bytes[i];
      remaining -= chunk;
      ++count;
      sends = 0;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", chunk,
               static_cast<int>(remaining), static_cast<int>(length));
    }
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
           static_cast<int>(length));
  if (err != aErrNone || !verifySum) return err;

  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  // The acknowledgements of this transfer are all in once the sum is asked for: a late one that tells
  // otherwise than the one taken puts the sum's verdict in doubt.
  err = dropStale(ueiData ? kPayloadAckOption : val_UPGRADE_DATA);
  if (err == aErrNone) err = request(val_UPGRADE_SUM, nullptr, 0, val_UPGRADE_STATUS);
  if (err != aErrNone) return err;
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t size = 0;
  err = awaitAnswer(val_UPGRADE_SUM, val_UPGRADE_STATUS, &size, reply);
  if (err == aErrDuplicate) return err;
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return aErrPacket;
  }
  // A refusal (3 bytes) carries no sum: a mismatch, never a sum read from stale bytes.
  const uint8_t status = reply[2];
  const bool reported = size == kSumReplySize;
  const uint32_t loaderSum = reported ? _big_endian_word(reply + 3) : ~sum;
  if (status == 0 && reported && loaderSum == sum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
             loaderSum, static_cast<int>(count));
    return aErrNone;
  }
  Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, loaderSum);
  if (status == 0 && reported) mismatch_ = SumMismatch{loaderSum, sum};
  forgetAnswer(kStatusReply);
  return aErrInvalidOption;
}

aErr UpdaterEntity::FirmwareWrite(uint16_t length) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", length);
  const uint8_t arguments[] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  aErr err = request(val_UPGRADE_WRITE, arguments, sizeof arguments, val_UPGRADE_STATUS);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", static_cast<int>(err),
             aError_GetErrorText(err));
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t size = 0;
  err = awaitAnswer(val_UPGRADE_WRITE, val_UPGRADE_STATUS, &size, reply);
  if (err == aErrDuplicate) return err;
  if (err != aErrNone || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    forgetAnswer(kStatusReply);
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
  if (data == nullptr || length < kLoadAddressSize) return aErrParam;
  const uint32_t address = _big_endian_word(data);
  const uint32_t total = length - kLoadAddressSize;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", address, static_cast<int>(total));
  if (blockSize == 0 && total > 0) {
    // Units of 0 bytes would never finish the block.
    Log::log(0, "NETWORK: the loader announced a block size of 0\n");
    return aErrSize;
  }
  const uint8_t* image = data + kLoadAddressSize;
  uint32_t remaining = total;
  uint32_t count = 0;
  aErr err = aErrNone;
  const bool timestamped = Log::timestamped;
  Log::timestamped = false;
  display.display_progress(true);
  while (remaining > 0 && err == aErrNone) {
    // Between units the loader holds only whole committed units: the safe place to stop.
    if (limits != nullptr && (err = limits->Check()) != aErrNone) break;
    const uint32_t unit = std::min<uint32_t>(remaining, blockSize);
    err = _block_transfer(image + (total - remaining), unit, count);
    if (err == aErrNone) {
      remaining -= unit;
      // The address bytes count as sent from the start: the fraction of the whole block's data.
      display.update_progress(static_cast<double>(length - remaining) / static_cast<double>(length), nullptr);
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", static_cast<int>(unit),
               static_cast<int>(remaining), static_cast<int>(length));
      err = FirmwareWrite(static_cast<uint16_t>(unit));
    }
  }
  // The last unit's WRITE is answered: a late reply to it (or to a DATA packet) that tells otherwise
  // means the block is not what the answers said.
  if (err == aErrNone) err = settle();
  display.display_progress(false);
  Log::timestamped = timestamped;
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(total - remaining),
           static_cast<int>(length));
  if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
  if (module == nullptr) return aErrResource;
  module->disconnect();
  aErr err = aErrConnection;
  for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    Log::log(DEBUG_Network_0x100, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt, kReconnectAttempts);
    err = module->reconnect();
    if (err == aErrNone) {
      Log::log(DEBUG_Network_0x100, "NETWORK: Reconnected to device\n");
      break;
    }
    module->disconnect();  // a link made for a device still away is not reused by the next attempt
    Log::log(DEBUG_Network_0x100, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
    aTime_MSSleep(delayMs);
  }
  return err;
}

aErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  aErr err = request(val_UPGRADE_LOAD, nullptr, 0, val_UPGRADE_LOAD);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", static_cast<int>(err));
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t size = 0;
  if (awaitAnswer(val_UPGRADE_LOAD, val_UPGRADE_LOAD, &size, reply) == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  // The loader may have restarted the link before its reply got through.
  err = _reconnect(kLoaderStartReconnectDelayMs);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", static_cast<int>(err),
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  err = awaitAnswer(val_UPGRADE_LOAD, val_UPGRADE_LOAD, &size, reply);
  if (err == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n",
           static_cast<int>(err), aError_GetErrorText(err));
  return aErrTimeout;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  // No answer follows the last WRITE's to bring a late reply to it in first: one is given the time replies
  // sent together take to arrive. A device whose last unit is in doubt is not restarted into it.
  aErr late = dropStale(val_UPGRADE_STATUS, kLateReplyWaitMs);
  if (late == aErrNone) late = settle();
  if (late != aErrNone) return late;
  aErr result = request(val_UPGRADE_REBOOT, nullptr, 0, val_UPGRADE_REBOOT);
  if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  const uint64_t start = aTime_GetMSTicks();
  // Passes of a fixed length: the spinner's pace, and the time a restarting device is given before the
  // tool moves on (a device that is found again at once would otherwise be searched for while away). The
  // first pass is taken also when the link dropped with the reply, before the wait began.
  do {
    aTime_MSSleep(kRebootPollMs);
    display.update_spinner(true, "Verifying Update");
    Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
  } while (!routed && module != nullptr && module->isConnected() && aTime_GetMSTicks() - start < kRebootWaitMs);
  display.update_spinner(false, "Verifying Update");
  if (result == aErrNone && !routed && module != nullptr && module->isConnected()) {
    Log::log(0, "NETWORK: the device's link did not drop within %u ms of REBOOT\n",
             static_cast<unsigned>(kRebootWaitMs));
    result = aErrTimeout;
  }
  return result;
}

aErr UpdaterEntity::CheckUEIDataSupport() {
  if (module == nullptr) return aErrResource;
  const aErr answer = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, getIndex(), Module::kUEIFlagB);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", static_cast<int>(answer));
  if (answer == aErrNone) ueiData = true;
  return answer;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (module == nullptr) return aErrResource;
  SystemClass system;
  uint32_t features = 0;
  aErr err = system.init(module, 0);
  if (err == aErrNone) err = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features),
           static_cast<int>(err));
  if (err != aErrNone) return err;
  if ((features & kPooledPacketsFeature) == 0) return aErrNone;
  Link* link = module->getLink();
  if (link == nullptr) return aErrConnection;
  return link->enablePooledPackets(true);
}
