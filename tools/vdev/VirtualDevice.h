// One simulated device on one link, independent of how the bytes travel.
//
// Bytes from the host go in with Receive, bytes for the host come out with TakeOutput, and Tick drives time
// (heartbeats and the checks of the host's heartbeat answers). The transports (TCP, pseudo-terminal, the USB
// simulator) only move bytes and call Tick when NextTickMs says so.
//
// What the device answers (a is its module address; README.md has the whole table):
//   0xAD 0x00                    -> a, 0x00 (synchronisation request and module address question alike)
//   0xAF 0x01 v                  -> nothing; v is kept as the route value
//   a, 0x02, 0x00, w             -> nothing; checked as the host's answer to one of our heartbeats
//   entity messages              -> Entities.h (system entity 3, declared entities)
//   a, n, 8, ...                 -> I2C transfers (I2CBus.h)
//   a, n, 4, ...                 -> store slots (Slots.h)
//   a, n, 0x5E, ...              -> factory data (FactoryData.h)
//   a, n, 73, sub, ...           -> module information: 0xFF build; 1 has-UEI; 4, 5, 6 quantities and group
//   a, n, 23, bytes              -> a, n, 23, the same bytes (echo)
//   a, n, 95, ...                -> the boot loader (Loader.h)
//   a, n, 93, ...                -> stream control: samples of the chosen entity options every streamMs (README.md)
//   b, n, ...                    -> a bus module's answer (DeviceConfig::busModules), once the network is taken over:
//                                   its own system entity, module information, echo and boot loader
// Every period it sends the heartbeat a, 0x02, 0x00, v (v counting up from 0, modulo 256) and expects
// a, 0x02, 0x00, v + 2 back within kHeartbeatAnswerMs. Answers are taken in order: one that fits a later
// heartbeat counts the earlier ones as lost; one that fits none is a wrong answer to the oldest heartbeat still
// waiting. The faults of DeviceConfig::faults change answers on purpose; a delayed one (slow-bytes-ack) is sent
// by Tick, never by waiting.
//
// Restarts: starting the loader, rebooting and some faults make the device (or a module behind it) restart. The
// device asks its transport to drop the link (LinkDrops counts up) and is away for its restart time (LinkUp
// false), counted from the first Tick after the restart began; bytes that reach it meanwhile are dropped. A
// module behind the device restarts behind it: the device's link stays up, and the packets addressed to the
// module while it is away are kept and handed to it when it is back.
//
// Thread safety: every public member may be called from any thread. One mutex guards the state; the output
// callback is called after that mutex has been released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/vdev/DeviceConfig.h"
#include "tools/vdev/Entities.h"
#include "tools/vdev/FactoryData.h"
#include "tools/vdev/Framing.h"
#include "tools/vdev/I2CBus.h"
#include "tools/vdev/Loader.h"
#include "tools/vdev/Slots.h"

namespace vdev {

class VirtualDevice {
 public:
  // A heartbeat not answered within this time counts as a bad answer.
  static constexpr uint64_t kHeartbeatAnswerMs = 1000;
  // After this many unanswered heartbeats in a row the device takes the host as gone and stays quiet until it
  // hears from the host again (so a pseudo-terminal nobody reads does not fill up with heartbeats).
  static constexpr uint32_t kMissedBeforeQuiet = 3;
  // Bytes of output held for the host at most; a packet that does not fit is dropped whole.
  static constexpr size_t kOutputLimit = 64 * 1024;
  // NextTickMs when nothing is due.
  static constexpr uint64_t kNever = UINT64_MAX;

  explicit VirtualDevice(DeviceConfig config);
  ~VirtualDevice();
  VirtualDevice(const VirtualDevice&) = delete;
  VirtualDevice& operator=(const VirtualDevice&) = delete;

  // Host -> device bytes, split anywhere.
  void Receive(const uint8_t* data, size_t length);
  // Device -> host bytes, at most max, removed from the output.
  std::vector<uint8_t> TakeOutput(size_t max = SIZE_MAX);
  bool HasOutput() const;
  // Drives time; nowMs is a monotonic clock in milliseconds that never goes back.
  void Tick(uint64_t nowMs);
  // When Tick must be called next (kNever: not until more bytes arrive).
  uint64_t NextTickMs() const;
  // The link to the host was lost: drop a partly received packet and the unsent output, forget the host (no
  // heartbeats until it is heard again). Counters, the route value and the boot loader's state stay.
  void Reset();
  // How many times the device has asked its transport to drop the link (it restarted), and whether it is there
  // now. A transport closes the link when LinkDrops moves and lets a host in again once LinkUp is true.
  uint64_t LinkDrops() const;
  bool LinkUp() const;
  // Called (with no lock held) whenever new output becomes available.
  void SetOutputCallback(std::function<void()> callback);
  // The power is cut and comes back: the device restarts (LinkDrops moves) as after a crash, in the mode it was
  // in (its firmware or its loader) with the transfer in progress lost.
  void PowerCycle();
  // The link breaks (a cable pulled and put back) while the device runs on: LinkCuts moves, and a transport
  // closes its host's connection (which calls Reset) without the device restarting.
  void CutLink();
  uint64_t LinkCuts() const;

  struct Stats {
    uint64_t packetsIn = 0;   // whole packets received, control packets included
    uint64_t packetsOut = 0;  // packets queued for the host
    uint64_t badBytes = 0;    // bytes skipped while out of step
    uint64_t heartbeatsSent = 0;
    uint64_t heartbeatAnswersOk = 0;
    uint64_t heartbeatAnswersBad = 0;  // wrong value, unexpected, or not answered in time
    uint64_t syncRequests = 0;         // 0xAD 0x00 received
    uint64_t routePackets = 0;         // 0xAF 0x01 v received
    uint64_t ignoredPackets = 0;       // well-formed packets the device has no answer for
    uint64_t outputDropped = 0;        // packets dropped because the host did not take the output
    uint64_t entityRequests = 0;       // entity gets and sets (a byte-payload set once, at its last packet)
    uint64_t calls = 0;                // entity sets without value carried out (save, reset ...)
    uint64_t infoRequests = 0;         // module-information packets (command 73)
    uint64_t echoRequests = 0;         // echo packets (command 23)
    uint64_t i2cRequests = 0;          // I2C packets (command 8)
    uint64_t slotRequests = 0;         // store slot packets (command 4)
    uint64_t factoryRequests = 0;      // factory data packets (command 0x5E)
    uint64_t errorReplies = 0;         // replies carrying an error code (I2C statuses with bit 7 included)
    uint64_t faultsPlayed = 0;         // times a fault changed, delayed or held back an answer
    uint64_t upgradeRequests = 0;      // upgrade packets (command 95), byte-payload packets included
    uint64_t loaderBlocks = 0;         // loader blocks opened (PREPARE while the firmware runs)
    uint64_t firmwareWrites = 0;       // firmware units committed (WRITE)
    uint64_t loaderStarts = 0;         // LOAD carried out
    uint64_t reboots = 0;              // REBOOT carried out
    uint64_t restarts = 0;             // restarts of the device and its modules, faults included
    uint64_t linkDrops = 0;            // restarts of the device itself (each drops its link)
    uint64_t bytesWhileAway = 0;       // bytes that reached the device while it was restarting
    uint64_t dumpFailures = 0;         // image dumps that could not be written
    uint64_t streamControls = 0;       // stream control requests (command 93)
    uint64_t streamSamples = 0;        // stream samples queued for the host
  };
  Stats GetStats() const;
  const DeviceConfig& Config() const { return config_; }
  // The value of the last route packet, or -1 before the first.
  int RouteValue() const;

  // What the device holds now, for tests: an entity option's value or byte payload, a store slot's contents,
  // a factory data block, the memory of an I2C device, the bus pull-up. Empty where there is no such thing.
  std::optional<uint32_t> EntityValue(uint8_t command, uint8_t index, uint8_t option, uint8_t subindex = 0) const;
  std::optional<std::vector<uint8_t>> EntityBytes(uint8_t command, uint8_t index, uint8_t option) const;
  std::optional<std::vector<uint8_t>> SlotContents(uint8_t store, uint8_t slot) const;
  std::optional<std::vector<uint8_t>> FactoryBlock(uint8_t type) const;
  std::optional<std::vector<uint8_t>> I2CMemory(uint8_t address) const;
  bool I2CPullUp() const;
  // Whether any value is being streamed now (the device's answer to the stream control get).
  bool Streaming() const;

  // What a module holds: the device itself (at its module address) or a module behind it. Empty for another
  // address.
  struct ModuleState {
    bool inLoader = false;
    bool up = true;
    bool gone = false;
    uint32_t version = 0;
    uint32_t build = 0;
    std::vector<ImageBlock> loaderBlocks;
    std::vector<ImageBlock> firmwareBlocks;
  };
  std::optional<ModuleState> State(uint8_t moduleAddress) const;
  // Writes the image dump of the device and of each module that has a dump file; false when one failed.
  bool WriteImageDumps();

 private:
  struct PendingHeartbeat {
    uint8_t value;
    uint64_t sentMs;
  };
  // An answer held back by a fault. It is due delayMs after the first Tick that follows it: the device knows the
  // time only from Tick, and asks for one at once (NextTickMs) while an answer waits for its time stamp.
  struct Delayed {
    Packet packet;
    uint32_t delayMs;
    uint64_t dueMs;  // kNever until stamped
  };

  // A module the device answers for: the device itself, or one behind it on its I2C network, reached through
  // the device's link. Each has its own identity, entities and boot loader, and restarts on its own.
  struct Unit {
    explicit Unit(DeviceConfig unitConfig);
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    const DeviceConfig config;
    EntityModel entities;
    Loader loader;
    bool up = true;
    bool gone = false;         // away for good
    uint64_t upAtMs = kNever;  // while away: when it is back (kNever until the next Tick stamps it)
    bool hasAfterRestart = false;
    Packet afterRestart;      // sent once it is back and (the device itself) hears the host
    std::deque<Packet> held;  // a bus module's packets that arrived while it was away, oldest first
    uint32_t stallMs = 0;     // the next answer it gives comes this late (stall faults, slow-upgrade)
  };
  // Packets kept for a bus module while it is away, at most; more are dropped (counted as ignored).
  static constexpr size_t kMaxHeldPackets = 64;

  // All *Locked members run with mutex_ held.
  void HandlePacketLocked(const Packet& packet);
  bool SilencedLocked(const Unit& unit, const Packet& packet) const;
  void HandleBusModuleLocked(const Packet& packet);
  void AnswerModuleLocked(Unit& unit, const Packet& packet);
  // Info, echo, upgrade and entity messages: what every module answers. False when the packet is none of them.
  bool AnswerCommonLocked(Unit& unit, const Packet& packet, Answer& answer);
  void ApplyLocked(Unit& unit, const Answer& answer);
  void BeginRestartLocked(Unit& unit, const Answer& answer);
  void ComeBackLocked(Unit& unit);
  bool WriteDumpLocked(const Unit& unit);
  void CheckHeartbeatAnswerLocked(uint8_t answer);
  void SendLocked(const Packet& packet);
  void HearHostLocked();
  // One line "<module address> <what>" to the events file, when there is one (README: events).
  void EventLocked(const Unit& unit, const std::string& what);
  void AnswerStreamControlLocked(const Packet& packet, Answer& answer);
  void SendStreamSamplesLocked(uint64_t nowMs);

  const DeviceConfig config_;

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  FrameReader reader_;
  std::deque<uint8_t> output_;
  Stats stats_;
  int routeValue_ = -1;
  uint64_t lastTickMs_ = 0;
  bool hostHeard_ = false;  // heartbeats run only while true
  uint64_t nextHeartbeatMs_ = kNever;
  uint8_t nextHeartbeatValue_ = 0;
  uint32_t missedInRow_ = 0;
  std::deque<PendingHeartbeat> pendingHeartbeats_;  // oldest first
  Unit self_;
  I2CBus i2c_;
  SlotStore slots_;
  FactoryStore factory_;
  std::map<uint8_t, std::unique_ptr<Unit>> busModules_;  // by bus address
  std::deque<Delayed> delayed_;                          // in the order they were held back
  std::shared_ptr<const std::function<void()>> outputCallback_;
  // Streams enabled by the host: command, option and index, 0xFF for any. Samples go out at nextStreamMs_
  // (kNever while nothing streams); streamLeft_ counts down from streamCount when that is not 0.
  struct StreamPattern {
    uint8_t command, option, index;
  };
  std::vector<StreamPattern> streams_;
  uint64_t nextStreamMs_ = kNever;
  uint64_t streamLeft_ = 0;
  uint64_t linkCuts_ = 0;
  int eventsFd_ = -1;  // opened at the first event (a FIFO opens only once its reader is there)
};

// The counters as the vdev program reports them when it ends, without the line end:
// "vdev: packets in N out N, bad bytes N, sync requests N, route packets N, heartbeats sent N answered ok N bad N,
// entity requests N, calls N, info requests N, echo requests N, i2c requests N, slot requests N, factory requests N,
// error replies N, faults played N, upgrade requests N, loader blocks N, firmware writes N, loader starts N,
// reboots N, restarts N, link drops N, bytes while away N, dump failures N".
std::string StatsLine(const VirtualDevice::Stats& stats);

}  // namespace vdev
