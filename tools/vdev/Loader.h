// The device's boot loader, reached through the upgrade entity (command 95, index 0). Upgrade packets are raw
// packets: data byte 0 is 95, byte 1 the sub-command.
//
//   95 0                 INIT     -> 95 0 base(4) state        the loader's load base, big-endian; state 1 when
//                                                                the loader runs (an update did not finish), else 0
//   95 1 bytes(1-26)     DATA     -> 95 1 count                count: the bytes taken (0: the packet was refused)
//   95 2                 LOAD     -> 95 2                      then the device restarts into the loader
//   95 3 flags addr(4)   PREPARE  -> 95 7 status size(2)       a block at addr; size: the unit of a WRITE
//   95 4                 SUM      -> 95 7 status sum(4)        byte sum since the last PREPARE, SUM or WRITE
//   95 5 length(2)       WRITE    -> 95 7 status               commits the unit received since PREPARE or WRITE
//   95 6                 REBOOT   (no reply)                   the device restarts into its firmware
//
// A set of option 10 (95, 0x8A, 0x20, bytes, sequence byte) carries a unit as a byte payload; its bytes count as
// DATA bytes (EntityModel hands them over through its bytes sink).
//
// The device runs either its firmware or the loader. While it runs its firmware, a PREPARE opens a loader block
// at the address: the DATA that follows is that block's image (held for the loader, at most 1 MiB in all). LOAD
// starts the loader; from then on a PREPARE opens a firmware block, DATA fills a unit of at most the block size,
// and WRITE commits the unit to the block at the address it has reached. The loader runs from where a loader image
// would be written, so it never takes another one: after an INIT while it runs, the firmware transfer starts over
// (the first PREPARE drops the firmware blocks received so far), and the INIT reply says that the loader runs, so
// that a host that finds the device there (after an update that was cut short) sends the firmware without a loader
// first. Likewise the first PREPARE after an INIT while the firmware runs drops the loader blocks held; an INIT
// alone changes nothing held. REBOOT goes back to the firmware, which
// then reports the version record found in what was written (below). A PREPARE of an address that has a block
// already replaces that block, so a block sent again (a retry) ends up once.
//
// Not thread-safe; the device guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/vdev/DeviceConfig.h"
#include "tools/vdev/Protocol.h"

namespace vdev {

// The version record a test firmware image carries: the 8 ASCII bytes "VDEVFWV1", then the version word as
// system option 7 answers it and the build, both 32-bit big-endian (16 bytes). The device reports the first
// record found in the firmware it received after it reboots into it.
constexpr char kVersionRecordTag[] = "VDEVFWV1";
constexpr size_t kVersionRecordTagSize = 8;
constexpr size_t kVersionRecordSize = 16;

struct VersionRecord {
  uint32_t version = 0;
  uint32_t build = 0;
};

// One block the loader received: as a BIRD file holds it, type 0 (loader) or 1 (firmware), the flags of its
// PREPARE, the address and the image bytes.
struct ImageBlock {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};

// The image dump file: "VDEVIMG1", the block count (32-bit big-endian), then each block as a BIRD file's content
// holds one: a header byte (type in bits 0-4, flags in bits 5-7), the data length L (32-bit big-endian) and L
// bytes of data: the load address (32-bit big-endian) and the image. Loader blocks first, then firmware blocks,
// each in the order their first PREPARE came.
constexpr char kImageDumpMagic[] = "VDEVIMG1";
std::vector<uint8_t> ImageDump(const std::vector<ImageBlock>& loaderBlocks,
                               const std::vector<ImageBlock>& firmwareBlocks);
// Writes the dump to path through a temporary file renamed into place; false on failure.
bool WriteImageDump(const std::string& path, const std::vector<uint8_t>& dump);

class Loader {
 public:
  // Upgrade sub-commands.
  static constexpr uint8_t kInit = 0;
  static constexpr uint8_t kData = 1;
  static constexpr uint8_t kLoad = 2;
  static constexpr uint8_t kPrepare = 3;
  static constexpr uint8_t kSum = 4;
  static constexpr uint8_t kWrite = 5;
  static constexpr uint8_t kReboot = 6;
  static constexpr uint8_t kStatus = 7;
  // The last byte of the INIT reply: what answered.
  static constexpr uint8_t kStateFirmware = 0;
  static constexpr uint8_t kStateLoader = 1;
  // The option that takes a unit as a byte payload.
  static constexpr uint8_t kDataOption = 10;
  // Most image bytes one DATA packet carries (28 data bytes less the command and sub-command).
  static constexpr size_t kMaxDataBytes = 26;
  // Most bytes held for loader blocks in all, and for firmware blocks in all.
  static constexpr size_t kMaxLoaderBytes = 1u << 20;
  static constexpr size_t kMaxFirmwareBytes = 16u << 20;

  // config: block size, load base and the loader's faults. It must outlive the loader.
  explicit Loader(const DeviceConfig& config);

  // A command 95 packet that is not an entity message.
  void Handle(const Packet& packet, Answer& answer);
  // Called before a packet of a set of option 10 goes to the entity model: counts it as a data packet and plays
  // the link-drop faults. True when the packet is to be handled; false when the link dropped instead (answer says
  // so).
  bool TakeUEIPacket(Answer& answer);
  // The payload of a whole set of option 10: 0 when taken, else the error code of the set's reply.
  uint8_t TakeUEIData(const std::vector<uint8_t>& bytes);
  // Counts an upgrade packet (raw or byte payload) and plays slow-upgrade: true when its answer is to come late.
  bool SlowAnswer(Answer& answer);
  // What answers a request of sub-command sub (kDataOption: a set of option 10, once its reply is made): plays
  // reply-from, stale-reply and duplicate-reply on it and keeps the reply for them. Handle calls it for its own answers.
  void Answered(uint8_t sub, Answer& answer);
  // The device restarts: the transfer in progress is forgotten; LOAD enters the loader with no firmware blocks
  // yet, REBOOT goes back to the firmware.
  void Restarted(Restart kind);

  bool InLoader() const { return inLoader_; }
  const std::vector<ImageBlock>& LoaderBlocks() const { return loaderBlocks_; }
  const std::vector<ImageBlock>& FirmwareBlocks() const { return firmwareBlocks_; }
  // The first version record in the firmware blocks (in their order), if any.
  std::optional<VersionRecord> FindVersionRecord() const;

 private:
  void Status(uint8_t address, std::vector<uint8_t> tail, Answer& answer) const;
  void Init(const Packet& packet, Answer& answer);
  void Data(const Packet& packet, Answer& answer);
  void Prepare(const Packet& packet, Answer& answer);
  void Sum(const Packet& packet, Answer& answer);
  void Write(const Packet& packet, Answer& answer);
  void Load(const Packet& packet, Answer& answer);
  void Reboot(Answer& answer);
  // Counts a data packet (raw or byte payload) and plays the link-drop faults; true when the link dropped.
  bool DropAtDataPacket(Answer& answer);
  // Takes bytes into the open block (loader) or unit (firmware); false when they are refused whole.
  bool Take(const uint8_t* bytes, size_t count);
  void ForgetTransfer();
  size_t HeldBytes(const std::vector<ImageBlock>& blocks) const;

  const DeviceConfig& config_;
  const Faults& faults_;
  bool inLoader_ = false;
  // The transfer in progress: a block opened by PREPARE (index into the blocks of the running mode; a WRITE
  // appends to it, so the address it commits to is always where the block has reached), the firmware unit
  // received since PREPARE or WRITE, and the byte sum since PREPARE, SUM or WRITE.
  std::optional<size_t> open_;
  std::vector<uint8_t> unit_;
  uint32_t sum_ = 0;
  std::vector<ImageBlock> loaderBlocks_;
  std::vector<ImageBlock> firmwareBlocks_;
  // Occasions of the faults, counted over the device's life.
  uint32_t rawDataPackets_ = 0;
  uint32_t loaderDataPackets_ = 0;
  uint32_t firmwareDataPackets_ = 0;
  uint32_t prepares_ = 0;
  uint32_t sums_ = 0;
  uint32_t writes_ = 0;
  uint32_t loads_ = 0;
  uint32_t reboots_ = 0;
  uint32_t upgradePackets_ = 0;
  // An INIT came: the next PREPARE begins a new transfer and drops the blocks of the mode it is in.
  bool startOver_ = false;
  // Answers by sub-command (kDataOption: sets of option 10), and the last reply sent: of any kind, and to each
  // sub-command (what stale-reply sends again).
  uint32_t answers_[kDataOption + 1] = {};
  uint32_t allAnswers_ = 0;
  std::optional<Packet> lastReply_;
  std::optional<Packet> lastReplyTo_[kDataOption + 1];
};

}  // namespace vdev
