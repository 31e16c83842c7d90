// The upgrade entity (command 95, index 0): the device's boot loader, reached over the module's link.
//
// Upgrade packets are raw packets: data byte 0 is 95, byte 1 the sub-command, then its arguments. Every
// reply is taken by its first two data bytes:
//
//   95 0                 INIT     -> 95 0 base(4) [state]      the loader's load base (logged only); state 1:
//                                                                the loader itself runs (an update did not finish)
//   95 1 bytes(1-26)     DATA     -> 95 1 count                the bytes the loader took
//   95 2                 LOAD     -> 95 2                      then the device may restart into its loader
//   95 3 flags addr(4)   PREPARE  -> 95 7 status size(2)       size: the unit a WRITE commits
//   95 4                 SUM      -> 95 7 status sum(4)        byte sum of what the loader took
//   95 5 length(2)       WRITE    -> 95 7 status               commits the unit just sent
//   95 6                 REBOOT   (no reply)                   the device restarts into its firmware
//
// Option 10 of the entity, set with a byte payload, carries a whole unit instead of DATA packets.
//
// Replies carry no transaction number, and PREPARE, SUM and WRITE are all answered by the status reply
// (95 7), told apart by size only. A reply is taken as the answer only when its kind and size are those
// of the request (answers()): INIT more than 5 bytes; DATA 3; PREPARE 5, SUM 7, WRITE 3, or a refusal
// (3 bytes, status not 0) for any of the three; a set of option 10 its acknowledgement. Any other reply
// of the kind is stale: it is dropped (debug line) and the wait goes on within the same bound. Before
// each request the replies of its kind still queued are dropped too.
//
// A stale reply that has the form of an answer cannot be told from it when it comes after that drop (a
// duplicated acknowledgement of the last DATA packet looks like the next one's). So every reply of a kind
// that is dropped is held against the answer last taken for that kind: when it would have answered that
// request too, but differently (another count, a refusal where a success was taken), the earlier exchange
// is in doubt and the step fails with aErrDuplicate (the block is sent again from its PREPARE). The
// block's byte sum and the length each WRITE carries check the rest. Such late replies are looked for
// before every request, at the end of FirmwareTransfer, and before REBOOT, where no later answer brings
// them in first and a short wait (kLateReplyWaitMs) stands in for one.
//
// The link may be shared with other modules (behind a router, every module's replies come over the router's
// link): a reply is taken only from the module asked. One from another module address is another module's,
// whatever its bytes say; it is dropped (an always-written line) and never held against an answer, and a step
// that got only such replies fails as one that got no answer, with the address kept for the user's message
// (lastForeignReply).
//
// Every wait is bounded: a data packet is sent at most kMaxDataSends times, LoaderReboot waits at most
// kRebootWaitMs for the link to drop. All operations return aErr codes and none throws. Used from one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "app/UpdaterDisplayInterface.h"
#include "devlib/EntityClass.h"
#include "devlib/Module.h"
#include "devlib/common/aError.h"
#include "updater/UpdateLimits.h"

// The big-endian number of four bytes (load addresses, build numbers on the wire).
inline uint32_t _big_endian_word(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

class UpdaterEntity : public Halvorix::Corvantis::EntityClass {
 public:
  static constexpr uint8_t cmdUPGRADE = 95;
  static constexpr uint8_t val_UPGRADE_INIT = 0;
  static constexpr uint8_t val_UPGRADE_DATA = 1;
  static constexpr uint8_t val_UPGRADE_LOAD = 2;
  static constexpr uint8_t val_UPGRADE_PREPARE = 3;
  static constexpr uint8_t val_UPGRADE_SUM = 4;
  static constexpr uint8_t val_UPGRADE_WRITE = 5;
  static constexpr uint8_t val_UPGRADE_REBOOT = 6;
  static constexpr uint8_t val_UPGRADE_STATUS = 7;
  static constexpr uint8_t val_UPGRADE_DATA_UEI = 10;

  // Image bytes in one DATA packet: 28 data bytes less 95 and the sub-command.
  static constexpr size_t kMaxDataBytes = 26;
  // A DATA packet whose acknowledgement keeps carrying another count goes out this often, then the
  // transfer fails with aErrPacket (a loader that never takes it would otherwise be fed forever).
  static constexpr int kMaxDataSends = 10;
  // Longest wait for a direct device's link to drop after REBOOT; a device that stays is a failure.
  static constexpr uint32_t kRebootWaitMs = 30000;
  static constexpr uint32_t kRebootPollMs = 250;
  // Before REBOOT, a late reply to the last WRITE is waited for this long (replies sent together arrive
  // well within it).
  static constexpr uint32_t kLateReplyWaitMs = 50;
  static constexpr int kReconnectAttempts = 5;
  static constexpr uint32_t kLoaderStartReconnectDelayMs = 500;
  // Bit of the protocol features that offers pooled packets.
  static constexpr uint32_t kPooledPacketsFeature = 0x80000000u;

  // A block transfer whose byte sum the loader did not confirm: the sum it reported and the host's.
  struct SumMismatch {
    uint32_t deviceSum = 0;
    uint32_t fileSum = 0;
  };

  // A reply of the upgrade entity that came from another module address than the one asked.
  struct ForeignReply {
    uint8_t from = 0;
    uint8_t asked = 0;
  };

  UpdaterEntity();
  ~UpdaterEntity() override = default;

  // Stores the module and flags, clears ueiData and binds the entity to (module, 95, index).
  aErr init(Halvorix::Corvantis::Module* module, uint8_t index, bool verifySum, bool routed);

  // The INIT reply's state byte when the boot loader itself answers: the device is in its loader, waiting for
  // firmware (an update was cut short after the loader started). A loader that runs cannot take a loader again.
  static constexpr uint8_t kLoaderRunningState = 1;

  // INIT exchange. aErrPacket for a reply without the load base. Sets loaderRunning from the reply.
  aErr LoaderInit();
  // PREPARE exchange for one block (data: the 4-byte load address, then the image). blockSize receives
  // the loader's unit size. aErrInvalidOption for a non-zero status, aErrPacket for a reply too short to
  // carry the size, aErrParam for data shorter than the address.
  aErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize);
  // A whole loader block's image in one block transfer.
  aErr LoaderTransfer(const uint8_t* data, uint32_t length);
  // LOAD exchange; when no reply comes, the connection is re-established once and the reply awaited
  // again. Every failure after a successful send is aErrTimeout.
  aErr LoaderStart();
  // A firmware block's image in units of blockSize bytes, each committed with WRITE; the display's
  // progress bar follows it. aErrSize for a block size of 0.
  aErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize, UpdaterDisplayInterface& display);
  // WRITE exchange. aErrInvalidOption for a missing reply or a status that is not 0.
  aErr FirmwareWrite(uint16_t length);
  // Sends REBOOT, gives the restarting device at least kRebootPollMs and, for a direct device, waits up to
  // kRebootWaitMs for its link to drop (aErrTimeout when it stays up). A send failure is returned.
  // aErrDuplicate, without REBOOT, when a late reply contradicts the last WRITE's answer.
  aErr LoaderReboot(UpdaterDisplayInterface& display);
  // Whether option 10 can be set (the module's answer; 0 yes); sets ueiData when it can.
  aErr CheckUEIDataSupport();
  // Reads the protocol features and switches pooled packets on for the link when they are offered.
  aErr CheckPooledPacketsSupport();
  // The sums of the latest block transfer when its sum check failed on a sum the loader reported; none once
  // a PREPARE or another block transfer has begun, or when it failed otherwise.
  const std::optional<SumMismatch>& lastSumMismatch() const { return mismatch_; }
  // A reply from another module that the latest exchange dropped (the latest one, when several came); none when
  // every reply since its request came from the module asked.
  const std::optional<ForeignReply>& lastForeignReply() const { return foreign_; }

  // Drops and re-establishes the module's connection: up to kReconnectAttempts, delayMs apart.
  aErr _reconnect(uint32_t delayMs);
  // Transfers image bytes (no load address) and, with verifySum, has the loader confirm their sum.
  // count grows by the packets (or payloads) sent.
  aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& count);
  // The byte-payload form of the data transfer; adds the bytes to sum and sets count to 1. aErrDuplicate
  // for a late acknowledgement that contradicts the previous unit's.
  aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& count, uint32_t& sum);

  // Whether a reply of this data size and data (95, then the reply's kind byte) answers request sub
  // (val_UPGRADE_DATA_UEI: a set of option 10). The rules are those at the top of this file.
  static bool answers(uint8_t sub, uint8_t size, const uint8_t* data);

  Halvorix::Corvantis::Module* module = nullptr;
  bool verifySum = true;
  bool routed = false;
  bool ueiData = false;
  // Set by LoaderInit: the reply said that the boot loader runs (not the firmware).
  bool loaderRunning = false;
  // The update's limits (null: none): no request goes out after the deadline (aErrTimeout), and a firmware
  // transfer stops between units when a stop is asked (aErrCancel).
  const UpdateLimits* limits = nullptr;

 private:
  // Kinds of reply that answer several requests, or one request many times: their exchanges are kept.
  enum ReplyKind { kDataAck, kStatusReply, kPayloadAck, kReplyKinds };
  static constexpr uint8_t kNoRequest = 0xFF;
  // One request of a kind and, once taken, its answer (size 0: none taken).
  struct Exchange {
    uint8_t request = kNoRequest;
    uint8_t size = 0;
    uint8_t data[aPACKET_MAX_DATA] = {};
  };

  // Drops the queued replies that start with 95, reply (beginExchange), then sends 95, sub and the arguments.
  aErr request(uint8_t sub, const uint8_t* arguments, uint8_t length, uint8_t reply);
  // Drops the queued replies of the kind; aErrDuplicate when one contradicts the answer taken for the kind's
  // latest exchange. Then request sub becomes that latest exchange.
  aErr beginExchange(uint8_t sub, uint8_t reply);
  // Takes every reply that starts with 95, reply and has come, or comes within waitMs; aErrDuplicate as above.
  aErr dropStale(uint8_t reply, uint32_t waitMs = 0);
  // contradicts(), with the always-written line that says so.
  static bool heldAgainst(const Exchange& exchange, uint8_t size, const uint8_t* data);
  // The ReplyKind of the reply that starts with 95, reply; -1 for one whose exchanges are not kept.
  static int kindOf(uint8_t reply);
  // Waits (Link::kReplyTimeoutMs in all) for the answer to request sub: the first reply that starts with 95,
  // reply and answers it; *length receives its data size. Replies that do not answer it are dropped; when
  // only such came, aErrPacket instead of aErrTimeout. aErrDuplicate as above (against the exchange before).
  aErr awaitAnswer(uint8_t sub, uint8_t reply, uint8_t* length, uint8_t* buffer);
  // Whether a reply that was not taken would have answered the exchange, otherwise than its answer.
  static bool contradicts(const Exchange& exchange, uint8_t size, const uint8_t* data);
  // Drops a reply from another module: logged (always), and kept as the exchange's foreign reply.
  void noteForeign(uint8_t from, uint8_t size, const uint8_t* data);
  // Looks for late replies of every kind once a block's units are written.
  aErr settle();
  // A step that failed on its answer: the block is sent again from its PREPARE, so later replies are not
  // held against that answer.
  void forgetAnswer(ReplyKind kind);

  Exchange latest_[kReplyKinds];   // the latest request of each kind
  Exchange earlier_[kReplyKinds];  // the one before it, while the latest awaits its answer
  std::optional<SumMismatch> mismatch_;
  std::optional<ForeignReply> foreign_;
};
