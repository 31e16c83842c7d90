#include "tools/vdev/VirtualDevice.h"

#include <algorithm>
#include <utility>

namespace vdev {
namespace {

// System entity, option 8 (model), as the host's model query asks for it.
constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kModelOption = 8;
constexpr uint8_t kGetBit = 0x40;
constexpr uint8_t kHostIndexBit = 0x20;

// Pending heartbeats kept at most; values wrap at 256, so this keeps every pending value distinct.
constexpr size_t kMaxPendingHeartbeats = 128;

}  // namespace

bool IsValidConfig(const DeviceConfig& config) {
  return config.moduleAddress != 0 && (config.moduleAddress & 1) == 0;
}

VirtualDevice::VirtualDevice(DeviceConfig config) : config_(config) {}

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
    SendLocked(MakePacket(config_.moduleAddress, {}));
    return;
  }
  if (packet.address == kRouteAddress) {
    ++stats_.routePackets;
    routeValue_ = packet.data[0];
    return;
  }
  if (packet.address != config_.moduleAddress) {
    ++stats_.ignoredPackets;
    return;
  }
  if (packet.dataSize == 2 && packet.data[0] == 0x00) {
    CheckHeartbeatAnswerLocked(packet.data[1]);
    return;
  }
  if (packet.dataSize == 3 && packet.data[0] == kSystemCommand && packet.data[1] == (kGetBit | kModelOption) &&
      packet.data[2] == kHostIndexBit) {
    SendLocked(MakePacket(config_.moduleAddress, {kSystemCommand, kModelOption, 0x00, config_.model}));
    return;
  }
  ++stats_.ignoredPackets;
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

}  // namespace vdev
