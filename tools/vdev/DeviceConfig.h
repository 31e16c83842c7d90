// Who a simulated device is, what it holds, and which faults it plays.
//
// The same fields are set by vdev's command-line options, by usbsim's --device keys and directly by tests
// (DeviceOptions.h turns the option texts into these fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vdev {

// A device on the I2C bus of the I2C entity, at an 8-bit even (write) address; reads use address | 1. Its
// memory is addressed by the first byte of a write (a register pointer that reads and writes advance).
struct I2CDeviceConfig {
  uint8_t address = 0;
  std::vector<uint8_t> memory;
};

// When a counted fault plays: on the occasions first to last of its kind (the N-th data packet, the N-th sum
// request ...), counted from 1 over the device's whole life, restarts included. Every occasion by default.
struct Occasions {
  uint32_t first = 1;
  uint32_t last = UINT32_MAX;
  bool Covers(uint32_t occasion) const { return occasion >= first && occasion <= last; }
};

// Faults the device plays on purpose, so that the host's handling of them can be tested.
struct Faults {
  struct Silent {
    uint8_t command = 0;
    std::optional<uint8_t> second;  // the second data byte (option or sub-command); none: every packet
  };
  struct OptionError {
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t code = 0;
  };
  struct OptionRef {
    uint8_t command = 0;
    uint8_t option = 0;
  };
  struct OptionValue {
    uint8_t command = 0;
    uint8_t option = 0;
    uint32_t value = 0;
  };
  struct Status {
    Occasions when;
    uint8_t status = 0;
  };
  struct Delay {
    Occasions when;
    uint32_t ms = 0;
  };
  // A fault on the answers to one upgrade sub-command (kDataOption: a set of option 10), on its occasions: the
  // N-th answer to that sub-command.
  struct Reply {
    Occasions when;
    uint8_t sub = 0;
    std::optional<uint8_t> of;  // stale-reply: the reply sent again is the last answer to this sub-command
  };
  // An answer sent from another module address, on its occasions: the N-th answer to sub-command sub, or the
  // N-th answer of the boot loader when none is given.
  struct ForeignReply {
    Occasions when;
    uint8_t address = 0;
    std::optional<uint8_t> sub;
  };

  std::vector<Silent> silent;              // silent=CMD[:SUB]
  bool errorNoCode = false;                // error-no-code
  bool bytesSequenceSkip = false;          // bytes-sequence-skip
  bool bytesShort = false;                 // bytes-short
  bool slotBadSum = false;                 // slot-bad-sum
  bool slotOpenShort = false;              // slot-open-short
  uint32_t slotTimeoutPiece = 0;           // slot-timeout-piece=N (1-based); 0: none
  std::optional<uint8_t> i2cStatus;        // i2c-status=HEX
  std::optional<uint8_t> factoryError;     // factory-error=CODE
  bool wrongEcho = false;                  // wrong-echo
  bool infoShort = false;                  // info-short
  std::vector<OptionError> optionErrors;   // option-error=CMD:OPTION:CODE
  std::vector<OptionRef> replySize6;       // reply-size6=CMD:OPTION
  std::vector<OptionValue> optionValues;   // option-value=CMD:OPTION:HEX
  std::optional<uint32_t> slowBytesAckMs;  // slow-bytes-ack=MS

  // The boot loader's faults, each played on its occasions (NAME[=VALUE][@N[..[M]]]).
  std::optional<Occasions> ackShort;          // ack-short: a data packet is refused and acknowledged with count - 1
  std::optional<Occasions> sumWrong;          // sum-wrong: a sum reply carries the sum + 1
  std::optional<Status> prepareRefused;       // prepare-refused=STATUS: a prepare is answered with that status
  std::optional<Occasions> blockSizeZero;     // block-size-zero: a prepare announces block size 0
  std::optional<Status> writeRefused;         // write-refused=STATUS: a write is refused with that status
  std::optional<Occasions> loadSilent;        // load-silent: LOAD is not answered (the loader still starts)
  std::optional<Occasions> loadLate;          // load-late: the LOAD reply comes after the restart
  std::optional<Occasions> loadGone;          // load-gone: the device never comes back from the loader start
  std::optional<Occasions> dropLoaderData;    // drop-loader-data: the link drops at a data packet of a loader
  std::optional<Occasions> dropFirmwareData;  // drop-firmware-data: the link drops at a firmware data packet
  std::optional<Occasions> rebootStays;       // reboot-stays: REBOOT is ignored; the link stays up
  std::optional<Occasions> rebootGone;        // reboot-gone: the device never comes back from the reboot
  std::optional<Occasions> rebootOld;         // reboot-old: the device restarts into the firmware it had before
  std::optional<Delay> stallLoaderData;       // stall-loader-data=MS: the device is busy MS ms at a loader data packet
  std::optional<Delay> stallFirmwareData;     // stall-firmware-data=MS: the same at a firmware data packet
  std::optional<Delay> slowUpgrade;           // slow-upgrade=MS: each answer to an upgrade packet comes MS ms late
  std::vector<Reply> staleReplies;            // stale-reply=SUB[:OF]: an earlier reply again, before the answer
  std::vector<Reply> duplicateReplies;        // duplicate-reply=SUB: the answer twice
  std::vector<ForeignReply> foreignReplies;   // reply-from=ADDR[:SUB]: the answer comes from another address
};

// A module on the I2C network behind this device (which is then its router). It acknowledges I2C writes at its
// bus address and, once a host has taken over the network (system option 20 set to 1), answers on this device's
// link the packets addressed to that bus address: its system entity, module information, echo and upgrade entity.
// What is not given here (version, build, features, hardware, name capacity, the loader's settings) is this
// device's.
struct BusModuleConfig {
  uint8_t address = 0;  // even bus address, also its module address
  uint32_t serial = 0;
  uint8_t model = 4;
  std::string name = "vdev";
  std::optional<uint32_t> version;
  std::optional<uint32_t> build;
  std::optional<uint32_t> restartMs;
  std::optional<uint16_t> blockSize;
  std::string imageDump;  // empty: none
  Faults faults;          // its own; none of the router's
};

// A store slot with its capacity in bytes and its initial contents (at most the capacity).
struct SlotConfig {
  uint8_t store = 0;
  uint8_t slot = 0;
  uint16_t capacity = 0;
  std::vector<uint8_t> contents;
};

// A factory data block of type 0 to 15.
struct FactoryConfig {
  uint8_t type = 0;
  std::vector<uint8_t> data;
};

// The kinds of value an entity option carries on the wire.
enum class ValueKind : uint8_t {
  kCall,   // no value: a set is a trigger
  kByte,   // 8 bits
  kShort,  // 16 bits, most significant first
  kInt,    // 32 bits, most significant first
  kBytes,  // byte payload in sequenced packets
};

// An entity option declared beside the built-in ones (system entity 3 index 0, I2C entity 8 index 0). It shows
// in the module-information answers; when its command is an entity-message command it is also answered: gets
// and sets of a stored value of its kind, one value per subindex when subindexed.
struct EntityDecl {
  uint8_t command = 0;
  uint8_t index = 0;   // 0 to 31
  uint8_t option = 0;  // 0 to 63
  ValueKind kind = ValueKind::kByte;
  bool subindexed = false;
  uint32_t value = 0;          // initial value of a number (of every subindex)
  std::vector<uint32_t> perSubindex;  // subindexed: initial values of subindices 0, 1, ... (the others: value)
  std::vector<uint8_t> bytes;  // initial value of a byte payload
};

struct DeviceConfig {
  uint8_t model = 4;             // model number (system option 8, the model query)
  uint32_t serial = 0x40F5849A;  // serial number (system option 9; USB serial string "%08X", discovery)
  uint8_t moduleAddress = 6;     // even, non-zero (system option 1)
  uint32_t heartbeatMs = 0;      // 0: no heartbeats; else period of the device's heartbeat
  uint8_t routerAddress = 0;     // system option 2, get and set
  // Firmware version word (system option 7), sent as given: 2.11.3 packed as hosts split it (major in bits
  // 28-31, minor in bits 24-27, patch below, for versions before 2.15).
  uint32_t version = 0x2B000003;
  uint32_t build = 1234;         // firmware build (system option 43, module information 0xFF)
  std::string name = "vdev";     // system option 32
  uint32_t features = 0;         // protocol features (system option 45)
  uint32_t hardware = 0;         // hardware version (system option 40)
  uint32_t nameCapacity = 4096;  // largest name a set accepts, in bytes
  // The boot loader (upgrade entity 95) and restarts.
  uint32_t loadBase = 0x20000000;  // answered to INIT
  uint16_t blockSize = 256;        // answered to PREPARE: the firmware unit the loader takes per WRITE
  bool upgradeUei = true;          // option 10 of entity 95 index 0 takes a unit as a byte payload
  bool pooledPackets = false;      // protocol features (system option 45) gain bit 31
  uint32_t restartMs = 250;        // how long the device is away when it restarts
  std::string imageDump;           // file the received images are written to (README: image dump); empty: none
  // A file (or FIFO) the device appends one line to for each thing a test may want to act on at that moment
  // (README: events); empty: none.
  std::string events;
  // The device starts in its boot loader, as a loader a processor's boot ROM has just started from RAM does;
  // REBOOT then goes to the firmware it received.
  bool startInLoader = false;
  // Streams (README: streams): every streamMs the device sends streamBurst samples of each streamed value; after
  // streamCount samples in all (0: no limit) since the last enable it stops sending.
  uint32_t streamMs = 10;
  uint32_t streamBurst = 1;
  uint32_t streamCount = 0;
  std::vector<I2CDeviceConfig> i2cDevices;
  std::vector<BusModuleConfig> busModules;
  std::vector<SlotConfig> slots;
  std::vector<FactoryConfig> factory;
  std::vector<EntityDecl> entities;
  Faults faults;
};

// True when the configuration can be played (module address even and non-zero).
bool IsValidConfig(const DeviceConfig& config);

// Checks everything the options cannot check one at a time: module address, name within the name capacity,
// slot contents within capacity, no store slot, factory type, I2C address, bus module or entity option given
// twice, no bus module at the device's own address, no declared option that the device has built in, no image
// dump file given for two modules. Returns false with a message in error.
bool CheckConfig(const DeviceConfig& config, std::string& error);

}  // namespace vdev
