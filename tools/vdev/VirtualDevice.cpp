#include "tools/vdev/VirtualDevice.h"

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

// Module information (command 73) from one module's identity and entities.
void AnswerInfo(const Packet& packet, const DeviceConfig& config, const EntityModel& entities, Answer& answer) {
  const uint8_t* d = packet.data;
  const uint8_t size = packet.dataSize;
  std::vector<uint8_t> reply;
  if (size == 2 && d[1] == kInfoBuild) {
    reply = {kInfoCommand,
             kInfoBuild,
             static_cast<uint8_t>(config.build >> 24),
             static_cast<uint8_t>(config.build >> 16),
             static_cast<uint8_t>(config.build >> 8),
             static_cast<uint8_t>(config.build)};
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

// A bus module's own configuration: its identity, the rest from the device that routes for it.
DeviceConfig ModuleBehind(const DeviceConfig& router, const BusModuleConfig& module) {
  DeviceConfig config;
  config.moduleAddress = module.address;
  config.routerAddress = router.moduleAddress;
  config.serial = module.serial;
  config.model = module.model;
  config.name = module.name;
  config.version = router.version;
  config.build = router.build;
  config.features = router.features;
  config.hardware = router.hardware;
  config.nameCapacity = router.nameCapacity;
  return config;
}

}  // namespace

VirtualDevice::VirtualDevice(DeviceConfig config)
    : config_(std::move(config)), entities_(config_), i2c_(config_), slots_(config_), factory_(config_) {
  for (const BusModuleConfig& m : config_.busModules) {
    busModules_[m.address] = std::make_unique<BusModule>(ModuleBehind(config_, m));
  }
}

void VirtualDevice::Receive(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return;
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t before = stats_.packetsOut;
    for (size_t i = 0; i < length; ++i) {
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
    for (Delayed& d : delayed_) {
      if (d.dueMs == kNever) d.dueMs = nowMs + d.delayMs;
    }
    // All share one delay and were stamped in order, so they fall due in order.
    while (!delayed_.empty() && delayed_.front().dueMs <= nowMs) {
      SendLocked(delayed_.front().packet);
      delayed_.pop_front();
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
  if (!pendingHeartbeats_.empty()) next = std::min(next, pendingHeartbeats_.front().sentMs + kHeartbeatAnswerMs);
  // An answer not yet stamped needs a Tick now.
  for (const Delayed& d : delayed_) next = std::min(next, d.dueMs == kNever ? lastTickMs_ : d.dueMs);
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
  entities_.Reset();
  for (auto& [address, module] : busModules_) module->entities.Reset();
  slots_.Reset();
  factory_.Reset();
  delayed_.clear();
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
  return entities_.Value(command, index, option, subindex);
}

std::optional<std::vector<uint8_t>> VirtualDevice::EntityBytes(uint8_t command, uint8_t index, uint8_t option) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entities_.Bytes(command, index, option);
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

void VirtualDevice::HearHostLocked() {
  missedInRow_ = 0;
  if (hostHeard_) return;
  hostHeard_ = true;
  if (config_.heartbeatMs != 0) nextHeartbeatMs_ = lastTickMs_ + config_.heartbeatMs;
}

void VirtualDevice::HandlePacketLocked(const Packet& packet) {
  ++stats_.packetsIn;
  HearHostLocked();

  if (packet.address == kLinkControlAddress) {
    // The framing guarantees data size 0 here.
    ++stats_.syncRequests;
    if (SilencedLocked(packet)) {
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
  if (SilencedLocked(packet)) {
    ++stats_.faultsPlayed;
    return;
  }

  Answer answer;
  switch (packet.data[0]) {
    case kInfoCommand:
      ++stats_.infoRequests;
      AnswerInfo(packet, config_, entities_, answer);
      break;
    case kEchoCommand:
      ++stats_.echoRequests;
      AnswerEcho(packet, config_, answer);
      break;
    case kI2CCommand:
      ++stats_.i2cRequests;
      i2c_.Handle(packet, entities_, answer);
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
      if (IsEntityCommand(packet.data[0])) {
        entities_.Handle(packet, answer);
      } else {
        answer.ignored = true;
      }
      break;
  }
  ApplyLocked(answer);
}

bool VirtualDevice::SilencedLocked(const Packet& packet) const {
  const bool control = packet.address == kLinkControlAddress;
  const uint8_t command = control ? kLinkControlAddress : packet.data[0];
  for (const Faults::Silent& s : config_.faults.silent) {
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
  if (found == busModules_.end() || entities_.Value(kSystemCommand, 0, kRouteToMeOption) != 1u ||
      packet.dataSize == 0) {
    ++stats_.ignoredPackets;
    return;
  }
  BusModule& module = *found->second;
  Answer answer;
  if (packet.data[0] == kInfoCommand) {
    ++stats_.infoRequests;
    AnswerInfo(packet, module.config, module.entities, answer);
  } else if (packet.data[0] == kEchoCommand) {
    ++stats_.echoRequests;
    AnswerEcho(packet, module.config, answer);
  } else if (IsEntityCommand(packet.data[0])) {
    module.entities.Handle(packet, answer);
  } else {
    answer.ignored = true;
  }
  ApplyLocked(answer);
}

void VirtualDevice::ApplyLocked(const Answer& answer) {
  if (answer.ignored) ++stats_.ignoredPackets;
  stats_.entityRequests += answer.entityRequests;
  stats_.calls += answer.calls;
  stats_.errorReplies += answer.errorReplies;
  stats_.faultsPlayed += answer.faultsPlayed;
  for (const Packet& packet : answer.now) SendLocked(packet);
  if (answer.hasLater) delayed_.push_back({answer.later, answer.laterMs, kNever});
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
  char line[512];
  snprintf(line, sizeof line,
           "vdev: packets in %" PRIu64 " out %" PRIu64 ", bad bytes %" PRIu64 ", sync requests %" PRIu64
           ", route packets %" PRIu64 ", heartbeats sent %" PRIu64 " answered ok %" PRIu64 " bad %" PRIu64
           ", entity requests %" PRIu64 ", calls %" PRIu64 ", info requests %" PRIu64 ", echo requests %" PRIu64
           ", i2c requests %" PRIu64 ", slot requests %" PRIu64 ", factory requests %" PRIu64 ", error replies %" PRIu64
           ", faults played %" PRIu64,
           s.packetsIn, s.packetsOut, s.badBytes, s.syncRequests, s.routePackets, s.heartbeatsSent,
           s.heartbeatAnswersOk, s.heartbeatAnswersBad, s.entityRequests, s.calls, s.infoRequests, s.echoRequests,
           s.i2cRequests, s.slotRequests, s.factoryRequests, s.errorReplies, s.faultsPlayed);
  return line;
}

}  // namespace vdev
