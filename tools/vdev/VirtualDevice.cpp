#include "tools/vdev/VirtualDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

namespace vdev {
namespace {

// Pending heartbeats kept at most; values wrap at 256, so this keeps every pending value distinct.
constexpr size_t kMaxPendingHeartbeats = 128;

// Module information sub-commands (command 73).
constexpr uint8_t kInfoBuild = 0xFF;
constexpr uint8_t kInfoHasUEI = 1;
constexpr uint8_t kInfoClassQuantity = 4;
constexpr uint8_t kInfoSubClassQuantity = 5;
constexpr uint8_t kInfoEntityGroup = 6;
constexpr uint8_t kRouteToMeOption = 20;

constexpr uint8_t kVersionOption = 7;
constexpr uint8_t kBuildOption = 43;

// Module information (command 73) from one module's identity and entities.
void AnswerInfo(const Packet& packet, const DeviceConfig& config, const EntityModel& entities, Answer& answer) {
  const uint8_t* d = packet.data;
  const uint8_t size = packet.dataSize;
  std::vector<uint8_t> reply;
  if (size == 2 && d[1] == kInfoBuild) {
    // The build of the firmware running now: it changes when the device reboots into a new one.
    const uint32_t build = entities.Value(kSystemCommand, 0, kBuildOption).value_or(config.build);
    reply = {kInfoCommand,
             kInfoBuild,
             static_cast<uint8_t>(build >> 24),
             static_cast<uint8_t>(build >> 16),
             static_cast<uint8_t>(build >> 8),
             static_cast<uint8_t>(build)};
  } else if (size == 6 && d[1] == kInfoHasUEI) {
    reply = {kInfoCommand, kInfoHasUEI, d[2], d[3], d[4], entities.HasUEI(d[2], d[3], d[4], d[5])};
  } else if (size == 3 && d[1] == kInfoClassQuantity) {
    reply = {kInfoCommand, kInfoClassQuantity, d[2], entities.ClassQuantity(d[2])};
  } else if (size == 4 && d[1] == kInfoSubClassQuantity) {
    reply = {kInfoCommand, kInfoSubClassQuantity, d[2], d[3], entities.SubClassQuantity(d[2], d[3])};
  } else if (size == 4 && d[1] == kInfoEntityGroup) {
    // Every entity of this device is in group 0.
    reply = {kInfoCommand, kInfoEntityGroup, d[2], d[3], 0};
  } else {
    answer.ignored = true;
    return;
  }
  if (config.faults.infoShort) {
    reply.pop_back();
    ++answer.faultsPlayed;
  }
  answer.Send(packet.address, reply);
}

// Echo (command 23): the same bytes back.
void AnswerEcho(const Packet& packet, const DeviceConfig& config, Answer& answer) {
  std::vector<uint8_t> reply(packet.data, packet.data + packet.dataSize);
  if (config.faults.wrongEcho) {
    // The last byte after the command changes; an echo of no bytes gains one.
    if (reply.size() > 1) {
      reply.back() = static_cast<uint8_t>(~reply.back());
    } else {
      reply.push_back(0x00);
    }
    ++answer.faultsPlayed;
  }
  answer.Send(packet.address, reply);
}

// A bus module's own configuration: what it is given, the rest from the device that routes for it.
DeviceConfig ModuleBehind(const DeviceConfig& router, const BusModuleConfig& module) {
  DeviceConfig config;
  config.moduleAddress = module.address;
  config.routerAddress = router.moduleAddress;
  config.serial = module.serial;
  config.model = module.model;
  config.name = module.name;
  config.version = module.version.value_or(router.version);
  config.build = module.build.value_or(router.build);
  config.features = router.features;
  config.hardware = router.hardware;
  config.nameCapacity = router.nameCapacity;
  config.loadBase = router.loadBase;
  config.blockSize = module.blockSize.value_or(router.blockSize);
  config.upgradeUei = router.upgradeUei;
  config.pooledPackets = router.pooledPackets;
  config.restartMs = module.restartMs.value_or(router.restartMs);
  config.imageDump = module.imageDump;
  config.faults = module.faults;
  return config;
}

// The largest byte payload option 10 of the upgrade entity takes: the loader itself checks the unit against its
// block size, which is a 16-bit number.
constexpr size_t kUpgradeDataCapacity = 0xFFFF;

}  // namespace

VirtualDevice::Unit::Unit(DeviceConfig unitConfig) : config(std::move(unitConfig)), entities(config), loader(config) {
  if (config.upgradeUei) {
    entities.AddBytesSink(kUpgradeCommand, 0, Loader::kDataOption, kUpgradeDataCapacity,
                          [this](const std::vector<uint8_t>& bytes) { return loader.TakeUEIData(bytes); });
  }
}

VirtualDevice::VirtualDevice(DeviceConfig config)
    : config_(std::move(config)), self_(config_), i2c_(config_), slots_(config_), factory_(config_) {
  for (const BusModuleConfig& m : config_.busModules) {
    busModules_[m.address] = std::make_unique<Unit>(ModuleBehind(config_, m));
  }
}

VirtualDevice::~VirtualDevice() {
  if (eventsFd_ >= 0) close(eventsFd_);
}

void VirtualDevice::Receive(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return;
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t before = stats_.packetsOut;
    for (size_t i = 0; i < length; ++i) {
      // A restart begun by a packet drops what follows it: the device is not listening.
      if (!self_.up) {
        stats_.bytesWhileAway += length - i;
        break;
      }
      const FrameReader::Result result = reader_.Feed(data[i]);
      stats_.badBytes += result.badBytes;
      if (result.complete) HandlePacketLocked(reader_.packet());
    }
    if (stats_.packetsOut != before) callback = outputCallback_;
  }
  if (callback && *callback) (*callback)();
}

std::vector<uint8_t> VirtualDevice::TakeOutput(size_t max) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t count = std::min(max, output_.size());
  std::vector<uint8_t> out(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(count));
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(count));
  return out;
}

bool VirtualDevice::HasOutput() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !output_.empty();
}

void VirtualDevice::Tick(uint64_t nowMs) {
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (nowMs < lastTickMs_) nowMs = lastTickMs_;  // time never goes back for the device
    lastTickMs_ = nowMs;

    while (!pendingHeartbeats_.empty() && nowMs - pendingHeartbeats_.front().sentMs >= kHeartbeatAnswerMs) {
      pendingHeartbeats_.pop_front();
      ++stats_.heartbeatAnswersBad;
      ++missedInRow_;
    }
    if (missedInRow_ >= kMissedBeforeQuiet) {
      hostHeard_ = false;
      nextHeartbeatMs_ = kNever;
    }

    const uint64_t sentBefore = stats_.packetsOut;
    // Restarts end: the device itself first, then the modules behind it (which may answer at once).
    std::vector<Unit*> units = {&self_};
    for (auto& [address, module] : busModules_) units.push_back(module.get());
    for (Unit* unit : units) {
      if (unit->up || unit->gone) continue;
      if (unit->upAtMs == kNever) unit->upAtMs = nowMs + unit->config.restartMs;
      if (nowMs >= unit->upAtMs) ComeBackLocked(*unit);
    }
    for (Delayed& d : delayed_) {
      if (d.dueMs == kNever) d.dueMs = nowMs + d.delayMs;
    }
    // Each goes when its time has come; those due in the same Tick go in the order they were held back.
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (it->dueMs > nowMs) {
        ++it;
        continue;
      }
      SendLocked(it->packet);
      it = delayed_.erase(it);
    }
    if (!streams_.empty() && self_.up && nowMs >= nextStreamMs_) {
      SendStreamSamplesLocked(nowMs);
      // Keep the period; after a late Tick start again from now instead of sending a burst to catch up.
      nextStreamMs_ += config_.streamMs;
      if (nextStreamMs_ <= nowMs) nextStreamMs_ = nowMs + config_.streamMs;
    }
    if (stats_.packetsOut != sentBefore) callback = outputCallback_;

    if (config_.heartbeatMs != 0 && hostHeard_ && nowMs >= nextHeartbeatMs_) {
      const uint8_t value = nextHeartbeatValue_++;
      SendLocked(MakePacket(config_.moduleAddress, {0x00, value}));
      ++stats_.heartbeatsSent;
      if (pendingHeartbeats_.size() == kMaxPendingHeartbeats) {
        pendingHeartbeats_.pop_front();
        ++stats_.heartbeatAnswersBad;
        ++missedInRow_;
      }
      pendingHeartbeats_.push_back({value, nowMs});
      // Keep the period; after a long gap (a late Tick) start again from now rather than catching up in a burst.
      nextHeartbeatMs_ += config_.heartbeatMs;
      if (nextHeartbeatMs_ <= nowMs) nextHeartbeatMs_ = nowMs + config_.heartbeatMs;
      callback = outputCallback_;
    }
  }
  if (callback && *callback) (*callback)();
}

uint64_t VirtualDevice::NextTickMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t next = kNever;
  if (config_.heartbeatMs != 0 && hostHeard_) next = nextHeartbeatMs_;
  if (!streams_.empty()) next = std::min(next, nextStreamMs_);
  if (!pendingHeartbeats_.empty()) next = std::min(next, pendingHeartbeats_.front().sentMs + kHeartbeatAnswerMs);
  // An answer or a restart not yet stamped needs a Tick now.
  for (const Delayed& d : delayed_) next = std::min(next, d.dueMs == kNever ? lastTickMs_ : d.dueMs);
  auto away = [&](const Unit& unit) {
    if (!unit.up && !unit.gone) next = std::min(next, unit.upAtMs == kNever ? lastTickMs_ : unit.upAtMs);
  };
  away(self_);
  for (const auto& [address, module] : busModules_) away(*module);
  return next;
}

void VirtualDevice::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  stats_.badBytes += reader_.Reset();
  output_.clear();
  hostHeard_ = false;
  nextHeartbeatMs_ = kNever;
  missedInRow_ = 0;
  pendingHeartbeats_.clear();
  self_.entities.Reset();
  for (auto& [address, module] : busModules_) module->entities.Reset();
  slots_.Reset();
  factory_.Reset();
  delayed_.clear();
  // The host that asked for the streams is gone.
  streams_.clear();
  nextStreamMs_ = kNever;
}

void VirtualDevice::PowerCycle() {
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EventLocked(self_, "power-cycle");
    if (self_.gone) return;
    if (!self_.up) {
      // Cut while it was starting: it starts again, its restart time counted from now.
      self_.upAtMs = kNever;
      EventLocked(self_, "restart power-cycle");
      return;
    }
    Answer answer;
    answer.restart = Restart::kPowerCycle;
    BeginRestartLocked(self_, answer);
    callback = outputCallback_;
  }
  if (callback && *callback) (*callback)();
}

void VirtualDevice::CutLink() {
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EventLocked(self_, "link-cut");
    ++linkCuts_;
    callback = outputCallback_;
  }
  if (callback && *callback) (*callback)();
}

uint64_t VirtualDevice::LinkCuts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return linkCuts_;
}

void VirtualDevice::EventLocked(const Unit& unit, const std::string& what) {
  if (config_.events.empty()) return;
  if (eventsFd_ < 0) {
    eventsFd_ = open(config_.events.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (eventsFd_ < 0) return;  // a FIFO without its reader: this line is lost, the next may go
  }
  const std::string line = std::to_string(unit.config.moduleAddress) + " " + what + "\n";
  // One write: a reader sees whole lines. A full FIFO (nobody reading) loses the line, never blocks the device.
  (void)!write(eventsFd_, line.data(), line.size());
}

uint64_t VirtualDevice::LinkDrops() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_.linkDrops;
}

bool VirtualDevice::LinkUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return self_.up;
}

void VirtualDevice::SetOutputCallback(std::function<void()> callback) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(callback));
  std::lock_guard<std::mutex> lock(mutex_);
  outputCallback_ = std::move(shared);
}

VirtualDevice::Stats VirtualDevice::GetStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

int VirtualDevice::RouteValue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return routeValue_;
}

std::optional<uint32_t> VirtualDevice::EntityValue(uint8_t command, uint8_t index, uint8_t option,
                                                   uint8_t subindex) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return self_.entities.Value(command, index, option, subindex);
}

std::optional<std::vector<uint8_t>> VirtualDevice::EntityBytes(uint8_t command, uint8_t index, uint8_t option) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return self_.entities.Bytes(command, index, option);
}

std::optional<std::vector<uint8_t>> VirtualDevice::SlotContents(uint8_t store, uint8_t slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.Contents(store, slot);
}

std::optional<std::vector<uint8_t>> VirtualDevice::FactoryBlock(uint8_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return factory_.Block(type);
}

std::optional<std::vector<uint8_t>> VirtualDevice::I2CMemory(uint8_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return i2c_.Memory(address);
}

bool VirtualDevice::I2CPullUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return i2c_.PullUp();
}

std::optional<VirtualDevice::ModuleState> VirtualDevice::State(uint8_t moduleAddress) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Unit* unit = nullptr;
  if (moduleAddress == config_.moduleAddress) {
    unit = &self_;
  } else if (const auto found = busModules_.find(moduleAddress); found != busModules_.end()) {
    unit = found->second.get();
  }
  if (unit == nullptr) return std::nullopt;
  ModuleState state;
  state.inLoader = unit->loader.InLoader();
  state.up = unit->up;
  state.gone = unit->gone;
  state.version = unit->entities.Value(kSystemCommand, 0, kVersionOption).value_or(0);
  state.build = unit->entities.Value(kSystemCommand, 0, kBuildOption).value_or(0);
  state.loaderBlocks = unit->loader.LoaderBlocks();
  state.firmwareBlocks = unit->loader.FirmwareBlocks();
  return state;
}

bool VirtualDevice::WriteImageDumps() {
  std::lock_guard<std::mutex> lock(mutex_);
  bool ok = WriteDumpLocked(self_);
  for (const auto& [address, module] : busModules_) ok = WriteDumpLocked(*module) && ok;
  return ok;
}

bool VirtualDevice::WriteDumpLocked(const Unit& unit) {
  if (unit.config.imageDump.empty()) return true;
  if (WriteImageDump(unit.config.imageDump, ImageDump(unit.loader.LoaderBlocks(), unit.loader.FirmwareBlocks()))) {
    return true;
  }
  ++stats_.dumpFailures;
  return false;
}

void VirtualDevice::HearHostLocked() {
  missedInRow_ = 0;
  if (hostHeard_) return;
  hostHeard_ = true;
  if (config_.heartbeatMs != 0) nextHeartbeatMs_ = lastTickMs_ + config_.heartbeatMs;
}

void VirtualDevice::HandlePacketLocked(const Packet& packet) {
  ++stats_.packetsIn;
  HearHostLocked();
  // A reply held back over a restart goes to the first host the device hears after it.
  if (self_.hasAfterRestart) {
    self_.hasAfterRestart = false;
    SendLocked(self_.afterRestart);
  }

  if (packet.address == kLinkControlAddress) {
    // The framing guarantees data size 0 here.
    ++stats_.syncRequests;
    if (SilencedLocked(self_, packet)) {
      ++stats_.faultsPlayed;
      return;
    }
    SendLocked(MakePacket(config_.moduleAddress, {}));
    return;
  }
  if (packet.address == kRouteAddress) {
    ++stats_.routePackets;
    routeValue_ = packet.data[0];
    return;
  }
  if (packet.address != config_.moduleAddress) {
    HandleBusModuleLocked(packet);
    return;
  }
  if (packet.dataSize == 0) {
    ++stats_.ignoredPackets;
    return;
  }
  if (packet.dataSize == 2 && packet.data[0] == kHeartbeatCommand) {
    CheckHeartbeatAnswerLocked(packet.data[1]);
    return;
  }
  if (SilencedLocked(self_, packet)) {
    ++stats_.faultsPlayed;
    return;
  }

  Answer answer;
  if (!AnswerCommonLocked(self_, packet, answer)) {
    switch (packet.data[0]) {
      case kI2CCommand:
        ++stats_.i2cRequests;
        i2c_.Handle(packet, self_.entities, answer);
        break;
      case kSlotCommand:
        ++stats_.slotRequests;
        slots_.Handle(packet, answer);
        break;
      case kFactoryCommand:
        ++stats_.factoryRequests;
        factory_.Handle(packet, answer);
        break;
      default:
        answer.ignored = true;
        break;
    }
  }
  ApplyLocked(self_, answer);
}

bool VirtualDevice::AnswerCommonLocked(Unit& unit, const Packet& packet, Answer& answer) {
  const uint8_t command = packet.data[0];
  if (command == kInfoCommand) {
    ++stats_.infoRequests;
    AnswerInfo(packet, unit.config, unit.entities, answer);
  } else if (command == kEchoCommand) {
    ++stats_.echoRequests;
    AnswerEcho(packet, unit.config, answer);
  } else if (command == kUpgradeCommand) {
    ++stats_.upgradeRequests;
    if (unit.loader.SlowAnswer(answer)) answer.stallMs = unit.config.faults.slowUpgrade->ms;
    const bool entityMessage = packet.dataSize >= 2 && (packet.data[1] & (kGetBit | kSetBit)) != 0;
    if (!entityMessage) {
      unit.loader.Handle(packet, answer);
    } else if (packet.data[1] != (Loader::kDataOption | kSetBit)) {
      unit.entities.Handle(packet, answer);
    } else if (unit.loader.TakeUEIPacket(answer)) {
      // Option 10 takes a unit as a byte payload; its acknowledgement is the loader's answer to it.
      unit.entities.Handle(packet, answer);
      unit.loader.Answered(Loader::kDataOption, answer);
    }
  } else if (command == kStreamCommand && &unit == &self_) {
    ++stats_.streamControls;
    AnswerStreamControlLocked(packet, answer);
  } else if (IsEntityCommand(command)) {
    unit.entities.Handle(packet, answer);
  } else {
    return false;
  }
  return true;
}

// Requests: set of option 1 (enable) or 2 (disable) with a 32-bit value module, command, option, index (0xFF any),
// answered command, option | 0xC0, 0; get of option 1, answered command, 1, 0, 1 while anything streams, else 0.
void VirtualDevice::AnswerStreamControlLocked(const Packet& packet, Answer& answer) {
  constexpr uint8_t kEnable = 1, kDisable = 2;
  const uint8_t optionByte = packet.dataSize > 1 ? packet.data[1] : 0;
  const uint8_t option = optionByte & kOptionMask;
  const bool set = (optionByte & kSetBit) != 0;
  const uint8_t replyOption = set ? static_cast<uint8_t>(option | kGetBit | kSetBit) : option;
  auto fail = [&](uint8_t code) {
    ++stats_.errorReplies;
    answer.Send(config_.moduleAddress, {kStreamCommand, replyOption, kErrorIndexBit, code});
  };
  if (packet.dataSize < 3) return fail(kErrPacket);
  if (!set) {
    if (option != kEnable || packet.dataSize != 3) return fail(kErrPacket);
    answer.Send(config_.moduleAddress, {kStreamCommand, option, 0, static_cast<uint8_t>(streams_.empty() ? 0 : 1)});
    return;
  }
  if ((option != kEnable && option != kDisable) || packet.dataSize != 7) return fail(kErrPacket);
  if (packet.data[3] != config_.moduleAddress) return fail(2);  // not this device's streams
  const StreamPattern pattern{packet.data[4], packet.data[5], packet.data[6]};
  if (option == kEnable) {
    const bool known = std::any_of(streams_.begin(), streams_.end(), [&](const StreamPattern& p) {
      return p.command == pattern.command && p.option == pattern.option && p.index == pattern.index;
    });
    if (!known) streams_.push_back(pattern);
    streamLeft_ = config_.streamCount;
    if (nextStreamMs_ == kNever) nextStreamMs_ = lastTickMs_;
  } else {
    // A disable ends every stream it covers.
    auto covers = [&](uint8_t wide, uint8_t field) { return wide == 0xFF || wide == field; };
    std::erase_if(streams_, [&](const StreamPattern& p) {
      return covers(pattern.command, p.command) && covers(pattern.option, p.option) && covers(pattern.index, p.index);
    });
    if (streams_.empty()) nextStreamMs_ = kNever;
  }
  answer.Send(config_.moduleAddress, {kStreamCommand, replyOption, 0});
}

// One sample of each streamed value, streamBurst times: command, option, index | 0x40, type, [subindex 0,]
// time stamp in microseconds (two 32-bit words, high first), the value, and the sequence byte 0.
void VirtualDevice::SendStreamSamplesLocked(uint64_t nowMs) {
  std::vector<EntityModel::Streamable> values;
  for (const StreamPattern& p : streams_) {
    for (const auto& v : self_.entities.StreamableOptions(p.command, p.index, p.option)) {
      const bool seen = std::any_of(values.begin(), values.end(), [&](const EntityModel::Streamable& w) {
        return w.command == v.command && w.index == v.index && w.option == v.option;
      });
      if (!seen) values.push_back(v);
    }
  }
  const uint64_t stamp = nowMs * 1000;
  for (uint32_t round = 0; round < config_.streamBurst; ++round) {
    for (const auto& v : values) {
      if (config_.streamCount != 0 && streamLeft_ == 0) return;
      const uint8_t width = v.kind == ValueKind::kByte ? 1 : v.kind == ValueKind::kShort ? 2 : 4;
      const uint8_t type = static_cast<uint8_t>((width == 1 ? 1 : width == 2 ? 2 : 3) + (v.subindexed ? 4 : 0));
      std::vector<uint8_t> data = {v.command, v.option, static_cast<uint8_t>(v.index | kStreamIndexBit), type};
      if (v.subindexed) data.push_back(0);
      for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(stamp >> shift));
      for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(v.value >> shift));
      data.push_back(0);
      SendLocked(MakePacket(config_.moduleAddress, data));
      ++stats_.streamSamples;
      if (config_.streamCount != 0) --streamLeft_;
    }
  }
}

bool VirtualDevice::Streaming() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !streams_.empty();
}

bool VirtualDevice::SilencedLocked(const Unit& unit, const Packet& packet) const {
  const bool control = packet.address == kLinkControlAddress;
  const uint8_t command = control ? kLinkControlAddress : packet.data[0];
  for (const Faults::Silent& s : unit.config.faults.silent) {
    if (s.command != command) continue;
    if (!s.second) return true;
    if (control || packet.dataSize < 2) continue;
    const uint8_t second = packet.data[1];
    // For entity messages SUB below 64 names the option, get and set alike; else the byte as it is.
    if (second == *s.second || (IsEntityCommand(command) && (second & kOptionMask) == *s.second)) return true;
  }
  return false;
}

void VirtualDevice::HandleBusModuleLocked(const Packet& packet) {
  const auto found = busModules_.find(packet.address);
  // The device carries a bus module's packets only while a host has the network (route to me).
  if (found == busModules_.end() || self_.entities.Value(kSystemCommand, 0, kRouteToMeOption) != 1u ||
      packet.dataSize == 0) {
    ++stats_.ignoredPackets;
    return;
  }
  Unit& module = *found->second;
  if (!module.up) {
    // The router keeps what it cannot hand to a restarting module, within reason; a module that is gone for good
    // never takes anything.
    if (module.gone || module.held.size() >= kMaxHeldPackets) {
      ++stats_.ignoredPackets;
    } else {
      module.held.push_back(packet);
    }
    return;
  }
  AnswerModuleLocked(module, packet);
}

void VirtualDevice::AnswerModuleLocked(Unit& module, const Packet& packet) {
  if (SilencedLocked(module, packet)) {
    ++stats_.faultsPlayed;
    return;
  }
  Answer answer;
  // Its slots, factory data and I2C bus are the router's.
  if (!AnswerCommonLocked(module, packet, answer)) answer.ignored = true;
  ApplyLocked(module, answer);
}

void VirtualDevice::ApplyLocked(Unit& unit, const Answer& answer) {
  if (answer.ignored) ++stats_.ignoredPackets;
  stats_.entityRequests += answer.entityRequests;
  stats_.calls += answer.calls;
  stats_.errorReplies += answer.errorReplies;
  stats_.faultsPlayed += answer.faultsPlayed;
  stats_.loaderBlocks += answer.loaderBlocks;
  stats_.firmwareWrites += answer.firmwareWrites;
  if (!answer.event.empty()) EventLocked(unit, answer.event);
  // A busy device (a stall at this packet or one before it that had no answer of its own) answers late.
  if (answer.stallMs > 0) unit.stallMs = std::max(unit.stallMs, answer.stallMs);
  const uint32_t late = answer.now.empty() ? 0 : std::exchange(unit.stallMs, 0);
  for (const Packet& packet : answer.now) {
    if (late > 0) {
      delayed_.push_back({packet, late, kNever});
    } else {
      SendLocked(packet);
    }
  }
  if (answer.hasLater) delayed_.push_back({answer.later, answer.laterMs, kNever});
  if (answer.restart != Restart::kNone) BeginRestartLocked(unit, answer);
}

void VirtualDevice::BeginRestartLocked(Unit& unit, const Answer& answer) {
  ++stats_.restarts;
  const bool reboot = answer.restart == Restart::kReboot || answer.restart == Restart::kRebootOld;
  if (answer.restart == Restart::kLoader) ++stats_.loaderStarts;
  if (reboot) ++stats_.reboots;
  unit.loader.Restarted(answer.restart);
  if (answer.restart == Restart::kReboot) {
    // The firmware it boots into reports its own version and build, when it carries a record of them.
    if (const std::optional<VersionRecord> record = unit.loader.FindVersionRecord()) {
      unit.entities.SetValue(kSystemCommand, 0, kVersionOption, record->version);
      unit.entities.SetValue(kSystemCommand, 0, kBuildOption, record->build);
    }
  }
  if (reboot) WriteDumpLocked(unit);
  static const char* const kRestartEvents[] = {
      "", "restart loader", "restart firmware", "restart crash", "restart old-firmware", "restart power-cycle"};
  EventLocked(unit, kRestartEvents[static_cast<size_t>(answer.restart)]);
  unit.stallMs = 0;
  unit.entities.Reset();
  unit.up = false;
  unit.gone = answer.gone;
  unit.upAtMs = kNever;
  unit.hasAfterRestart = answer.hasAfterRestart;
  unit.afterRestart = answer.afterRestart;
  if (&unit != &self_) {
    // Away from the bus too: the scan's write is not acknowledged until it is back.
    i2c_.SetPresent(unit.config.moduleAddress, false);
    return;
  }
  ++stats_.linkDrops;
  // The host is gone with the link, and so is everything that lived on it. A router that restarts gives the
  // network back.
  hostHeard_ = false;
  nextHeartbeatMs_ = kNever;
  missedInRow_ = 0;
  pendingHeartbeats_.clear();
  slots_.Reset();
  factory_.Reset();
  delayed_.clear();
  self_.entities.SetValue(kSystemCommand, 0, kRouteToMeOption, 0);
  for (auto& [address, module] : busModules_) module->entities.Reset();
}

void VirtualDevice::ComeBackLocked(Unit& unit) {
  unit.up = true;
  unit.upAtMs = kNever;
  EventLocked(unit, "up");
  if (&unit == &self_) {
    stats_.badBytes += reader_.Reset();
    return;
  }
  i2c_.SetPresent(unit.config.moduleAddress, true);
  if (unit.hasAfterRestart) {
    unit.hasAfterRestart = false;
    SendLocked(unit.afterRestart);
  }
  // What the router kept for it, in order, until it is all taken or the module restarts again.
  while (unit.up && !unit.held.empty()) {
    const Packet packet = unit.held.front();
    unit.held.pop_front();
    AnswerModuleLocked(unit, packet);
  }
}

void VirtualDevice::CheckHeartbeatAnswerLocked(uint8_t answer) {
  const auto match = std::find_if(pendingHeartbeats_.begin(), pendingHeartbeats_.end(),
                                  [answer](const auto& p) { return static_cast<uint8_t>(p.value + 2) == answer; });
  if (match == pendingHeartbeats_.end()) {
    // A wrong value answers (wrongly) the oldest heartbeat still waiting, if there is one.
    ++stats_.heartbeatAnswersBad;
    if (!pendingHeartbeats_.empty()) pendingHeartbeats_.pop_front();
    return;
  }
  // The host answers in order, so heartbeats before the answered one were lost.
  stats_.heartbeatAnswersBad += static_cast<uint64_t>(match - pendingHeartbeats_.begin());
  pendingHeartbeats_.erase(pendingHeartbeats_.begin(), match + 1);
  ++stats_.heartbeatAnswersOk;
}

void VirtualDevice::SendLocked(const Packet& packet) {
  const size_t wireSize = size_t{packet.dataSize} + 2;
  if (output_.size() + wireSize > kOutputLimit) {
    ++stats_.outputDropped;
    return;
  }
  std::vector<uint8_t> wire;
  AppendWire(packet, wire);
  output_.insert(output_.end(), wire.begin(), wire.end());
  ++stats_.packetsOut;
}

std::string StatsLine(const VirtualDevice::Stats& s) {
  char line[1024];
  snprintf(line, sizeof line,
           "vdev: packets in %" PRIu64 " out %" PRIu64 ", bad bytes %" PRIu64 ", sync requests %" PRIu64
           ", route packets %" PRIu64 ", heartbeats sent %" PRIu64 " answered ok %" PRIu64 " bad %" PRIu64
           ", entity requests %" PRIu64 ", calls %" PRIu64 ", info requests %" PRIu64 ", echo requests %" PRIu64
           ", i2c requests %" PRIu64 ", slot requests %" PRIu64 ", factory requests %" PRIu64 ", error replies %" PRIu64
           ", faults played %" PRIu64 ", upgrade requests %" PRIu64 ", loader blocks %" PRIu64
           ", firmware writes %" PRIu64 ", loader starts %" PRIu64 ", reboots %" PRIu64 ", restarts %" PRIu64
           ", link drops %" PRIu64 ", bytes while away %" PRIu64 ", dump failures %" PRIu64,
           s.packetsIn, s.packetsOut, s.badBytes, s.syncRequests, s.routePackets, s.heartbeatsSent,
           s.heartbeatAnswersOk, s.heartbeatAnswersBad, s.entityRequests, s.calls, s.infoRequests, s.echoRequests,
           s.i2cRequests, s.slotRequests, s.factoryRequests, s.errorReplies, s.faultsPlayed, s.upgradeRequests,
           s.loaderBlocks, s.firmwareWrites, s.loaderStarts, s.reboots, s.restarts, s.linkDrops, s.bytesWhileAway,
           s.dumpFailures);
  return line;
}

}  // namespace vdev
