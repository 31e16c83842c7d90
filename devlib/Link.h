// One connection to a device: the number of a link of the link engine (devlib/common/aLink.h) and
// the settings that decide how that link is made.
//
// A Link is disconnected (no link number), then connected (a link number exists; its status is the
// engine's), then disconnected again by disconnect() or destruction. The specifier and the sharing
// configuration change only while it is disconnected. A link number may exist while the link is
// not running; connect() then refuses and the caller disconnects first.
//
// Every operation returns an aErr and none throws. Link creation is serialised: one creation at a
// time in the process, except that a TCP creation waits only for another to the same address and
// port. Apart from that a Link is used from one thread at a time; several Link objects may share one
// link number (two modules behind one router) and be used from different threads.
//
// Replies are read only within their data size: a reply too short for the field a caller needs is
// an error, never a success with a stale byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "devlib/common/aError.h"
#include "devlib/common/aLinkTarget.h"
#include "devlib/common/aPacket.h"
#include "devlib/common/aUEI.h"

namespace Halvorix::Corvantis {

class Link {
 public:
  // Replies are awaited this long; the acknowledgement of a byte payload above kLargePayloadBytes
  // gets kLargePayloadTimeoutMs, since the device stores it before answering.
  static constexpr uint32_t kReplyTimeoutMs = 1000;
  static constexpr uint32_t kLargePayloadTimeoutMs = 4000;
  static constexpr uint64_t kLargePayloadBytes = 1000;
  // A store slot opens within this time (the device may have to prepare its storage).
  static constexpr uint32_t kSlotOpenTimeoutMs = 3000;
  // The handle of no open slot.
  static constexpr uint8_t kNoSlotHandle = 255;
  // Longest name kept.
  static constexpr size_t kMaxNameLength = 1024;
  // Largest raw packet: the command byte and 27 data bytes.
  static constexpr uint8_t kMaxRawData = aPACKET_MAX_DATA - 1;

  explicit Link(const char* name);
  Link(const linkSpec& spec, const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // --- Naming and settings. ---

  // aErrBusy while connected; otherwise keeps a copy of the spec.
  aErr setLinkSpecifier(const linkSpec& spec);
  // aErrNotFound when none is kept; aErrParam for a null output.
  aErr getLinkSpecifier(linkSpec* spec) const;
  const char* getName() const;
  // aErrParam for a null output.
  aErr getConfig(VelnetConfig* config) const;
  // aErrMode while connected.
  aErr setConfig(const VelnetConfig& config);
  // The longest each TCP connect of this link may take, in milliseconds (the first, and those of a
  // reset or a reconnection); 0, the default, for the transport's own (aSTREAM_SOCKET_CONNECT_MS). A
  // connect that takes longer fails as one refused. Other transports do not use it. aErrMode while
  // connected.
  aErr setConnectTimeout(uint32_t timeoutMs);

  // --- Connecting. ---

  // aErrConnection when a link number exists already; aErrConfiguration without a specifier, or for
  // a VELNET specifier while sharing is not enabled; aErrConnection when no link could be made or
  // it did not come up; aErrBusy when it is stopping; aErrMode for an unknown transport.
  aErr connect();
  // Finds the device with that serial number (or, for serial number 0, the first of that model;
  // model 0 takes any) and connects to it. A USB or VELNET attempt that finds nothing or cannot
  // connect is repeated once over the other of the two when the configuration's fallback is set.
  aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
  // Takes over the other link's number and connects with this link's specifier: the engine hands
  // the same link out again (one more use) instead of opening a second connection.
  // aErrInitialization when the other link has no number.
  aErr connectThroughLinkModule(Link& other);
  // A link number exists and its link is running.
  bool isConnected() const;
  // The engine's link status; aLinkStatusError (8) without a link number.
  uint32_t getStatus() const;
  // Waits (at most timeoutMs) for a running link to stop running; true when it is not running
  // (any more), false when it still runs after the time.
  bool awaitNotConnected(uint64_t timeoutMs) const;
  // Gives up this link's use of its link number (the last user closes the link). Always aErrNone.
  aErr disconnect();
  // Asks the engine to reset the link, if there is one. Always aErrNone.
  aErr reset();
  // Pooled sending on the engine's link; aErrParam when there is none.
  aErr enablePooledPackets(bool enable);

  // --- Raw packets and the module address. ---

  // The device's module address, from its answer to an empty packet sent to the link-control
  // address. *address is 0 unless it answered; aErrNotReady when not connected or no answer came
  // within kReplyTimeoutMs.
  aErr getModuleAddress(uint8_t* address);
  // Sends command then length data bytes to the module. aErrConnection when not connected,
  // aErrParam for more than kMaxRawData bytes (or null data with a length), aErrPacket for a module
  // address that is 0 or odd.
  aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
  // Waits up to timeoutMs (0: takes only a packet received already) for the first received packet
  // whose first *length data bytes equal match (its address is not compared); a packet shorter than
  // the match is not taken. On success
  // *length receives its data size and buffer (room for aPACKET_MAX_DATA bytes) its data.
  // aErrConnection, aErrPacket as for sending; aErrParam for a null length or buffer, a match of
  // more than aPACKET_MAX_DATA bytes or a null match with a length; aErrTimeout. A link that went down
  // still gives a matching packet it received before (at once), else aErrConnection. *from, when given,
  // receives the address the packet came from (a caller that shares the link with other modules tells
  // their replies from its own by it).
  aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer,
                     uint32_t timeoutMs = kReplyTimeoutMs, uint8_t* from = nullptr);
  // Removes every received packet that receivePacket would take for this match (a reply that came
  // after its request gave up), so it cannot answer the next request. *dropped, when given, receives
  // their count. aErrConnection when not connected, aErrParam for a match of more than
  // aPACKET_MAX_DATA bytes or a null match with a length.
  aErr dropMatchingPackets(const uint8_t* match, uint8_t length, uint64_t* dropped = nullptr);

  // --- Entity messages (aUEI.h). ---

  // Sends a request: one packet for UEI_VOID, UEI_BYTE, UEI_SHORT and UEI_INT, a series of packets
  // for UEI_BYTES (value.data, length bytes). aErrConnection when not connected, aErrPacket for a
  // module address that is 0 or odd, aErrParam for an unknown type or null payload bytes,
  // aErrResource when a packet cannot be made; otherwise the result of queueing.
  aErr sendUEI(const uei& message);
  // The same with a subindex byte before the value; byte payloads are refused (aErrParam).
  aErr sendUEI(const uei& message, uint8_t subindex);
  // Waits for the reply of module, command, option (compared whole) and index (bits 0-4) with the
  // filter (sUEIFilter when null), which writes what it found into *message. The wait is timeoutMs,
  // or for 0 the standard one: kReplyTimeoutMs, and kLargePayloadTimeoutMs for a UEI_BYTES message
  // longer than kLargePayloadBytes. aErrConnection, aErrPacket as for sending; aErrParam for a
  // null message; aErrTimeout.
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* message,
                  aPacketFilter filter = nullptr, uint32_t timeoutMs = 0);
  // Removes every received packet that sUEIFilter would accept for this module, command, option
  // and index.
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

  // The reply filter; the reference is the uei being awaited. On acceptance an error reply sets
  // aUEI_INDEX_ERROR in index and its code in value.byteVal (aErrUnknown when the reply carries no
  // code); any other reply sets type and value from its data size (3 no value, 4 a byte, 5 16 bits,
  // 7 32 bits; other sizes leave both as they were).
  static uint8_t sUEIFilter(const aPacket* packet, const void* reference);
  // The byte-payload filter: the same match, then only the packet whose counter equals the uei's
  // sequence. Its payload is appended at value.buffer while it fits in length (else the reply turns
  // into an error reply with aErrMemory); a packet too short to hold a sequence byte turns into an
  // error reply with aErrPacket.
  static uint8_t sUEIBytesFilter(const aPacket* packet, const void* reference);

  // --- Store slots (command 4) and factory data (command 0x5E). address is the module address.
  // Each gives aErrConnection when not connected and aErrPacket for an address that is 0 or odd.
  // Errors the device reports are returned as it sent them. ---

  // The slot's capacity or current size in bytes. aErrTimeout without a reply (the output is left
  // as it was), aErrUnknown for a reply of another form.
  aErr storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity);
  aErr storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size);
  // Writes length bytes into the slot in pieces of 25, each acknowledged with the 8-bit sum of its
  // bytes (a wrong sum is aErrIO). The slot is closed in every case. aErrMedia when it cannot be
  // opened.
  aErr loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
  // Reads the slot's contents into buffer (at most size bytes); *count receives the bytes read. The
  // slot is closed in every case. aErrOverrun when the buffer was smaller than the contents (it
  // holds their first part); aErrMedia when it cannot be opened.
  aErr unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, size_t size, size_t* count);
  // Reads factory data block type (0-15) into buffer; *count receives its length. aErrOverrun when
  // the bytes would reach the buffer's size.
  aErr getFactoryData(uint8_t address, uint8_t type, uint8_t* buffer, size_t size, size_t* count);
  // Writes factory data block type (0-15), at most 65535 bytes.
  aErr setFactoryData(uint8_t address, uint8_t type, const uint8_t* data, size_t length);


  // --- Streams: values the device pushes once streaming is enabled for them. ---
  //
  // A stream key names one value: module in bits 31..24, command 23..16, option 15..8, index 7..0,
  // subindex 39..32. 0xFF in any field but the module means "any" in a registration. Stream packets
  // are taken off the link by a filter on the link's input thread; the latest value of each exact
  // stream is kept, and callbacks run on a worker thread of this link, with no library lock held,
  // in the order the packets came. A callback's packet is valid only during the call. A callback
  // may call any operation of its Link, disabling its own stream or disconnecting included (the
  // worker then ends after that callback and is joined by the next disconnect or the destructor),
  // but must not destroy the Link.

  enum STREAM_KEY : uint8_t { MODULE = 0, CMD = 1, OPTION = 2, INDEX = 3, SUBINDEX = 4 };
  enum STREAM_PACKET : uint8_t {
    NOT_STREAM = 0,
    U8 = 1,
    U16 = 2,
    U32 = 3,
    BYTES = 4,
    U8_SUBINDEX = 5,
    U16_SUBINDEX = 6,
    U32_SUBINDEX = 7
  };
  struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
  };
  using streamCallback = uint8_t (*)(const aPacket* packet, void* user);

  // Callbacks waiting for the worker at most; a further one is dropped (droppedStreamCallbacks).
  static constexpr uint16_t kStreamQueueCapacity = 499;
  // The entity class of the stream control messages.
  static constexpr uint8_t kStreamCommand = 93;

  static uint64_t createStreamKey(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex);
  // 0 for an element above SUBINDEX.
  static uint8_t getStreamKeyElement(uint64_t key, uint8_t element);

  // Enables (or disables) streaming of the matching values on the device and sets (or removes)
  // the callback; option and index may be 0xFF. Disabling removes every entry of (module, cmd,
  // option, index) whatever its subindex. aErrParam for an odd module or 0xFF; aErrConnection
  // when not connected; the device's code for an error reply; aErrTimeout. On failure the entries
  // of the registration are removed again.
  aErr registerStreamCallback(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, bool enable,
                              streamCallback callback, void* user);
  aErr enableStream(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, bool enable);
  // The device's answer to "are you streaming" (its value byte).
  aErr isLinkStreaming(uint8_t module, uint8_t* state);
  // Latest value of one exact stream: aErrNone the first time after a new sample, aErrStreamStale
  // (value still delivered) after that, aErrNotFound when none came; aErrParam for a null value.
  aErr getStreamValue(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex, uint32_t* value);
  // The exact streams matching the pattern (0xFF any) and their latest values. aErrConnection when
  // not connected, aErrParam for null arrays or capacity 0, aErrSize when more matched than fit.
  aErr getStreamStatus(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex,
                       StreamStatusEntry* entries, size_t capacity, size_t* count);
  // The table's keys matching the pattern (0xFF matches anything), in key order.
  std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index,
                                               uint8_t subindex, bool lock);
  // Callbacks dropped so far because the worker's queue was full.
  uint64_t droppedStreamCallbacks() const;

  static bool isStreamPacket(const aPacket* packet);
  static bool isStreamSample(const aPacket* packet);
  static aErr getStreamPacketType(const aPacket* packet, STREAM_PACKET* type);
  static bool isSubindexType(STREAM_PACKET type);
  // aErrPacket for no stream packet or a sample of the wrong length, aErrSize for a bytes
  // transfer, aErrUnknown for an unknown type. Each output may be null.
  static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
  static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

  // --- Packet log: the link's packet trace copied into a file by a logger thread. ---

  // aErrConfiguration without a link number; otherwise the result of turning the trace on. The
  // file is opened for appending; when it cannot be opened the trace runs without a file.
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();
 private:
  struct Impl;
  friend struct LinkStreamEngine;

  // Registers (on) or removes (off) the stream filter; off also empties the table and stops the
  // worker. aErrConnection without a link number.
  aErr installStreamFilter(bool on);
  aErr streamControl(uint8_t module, uint64_t key, bool enable);
  // Filter off, worker stopped, logger ended: before the link number is given up.
  void stopStreamsAndLog();

  uint32_t linkNumber() const;
  // Creates the engine link for the kept specifier (under the process-wide creation mutex); the new
  // number, 0 on failure, becomes this link's.
  aErr linkCreateHelper(uint32_t shareWith);
  // Creates the link and waits for it to run.
  aErr connectHelper(uint32_t shareWith);
  aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
  // One slot-command exchange: sends bytes, awaits the reply with the slot filter.
  aErr slotExchange(uint8_t address, const uint8_t* request, uint8_t length, uint32_t timeoutMs, aPacket** reply);
  uint8_t openSlot(uint8_t address, uint8_t subCommand, uint8_t store, uint8_t slot);
  aErr closeSlot(uint8_t address, uint8_t handle);
  aErr slotQuantity(uint8_t address, uint8_t subCommand, uint8_t store, uint8_t slot, size_t* value);
  aErr factoryExchange(uint8_t address, const uint8_t* request, uint8_t length, aPacket** reply);
  aErr factoryClose(uint8_t address, size_t total);

  std::unique_ptr<Impl> impl_;
};

}  // namespace Halvorix::Corvantis
