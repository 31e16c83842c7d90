// One simulated device on one link, independent of how the bytes travel.
//
// Bytes from the host go in with Receive, bytes for the host come out with TakeOutput, and Tick drives time
// (heartbeats and the checks of the host's heartbeat answers). The transports (TCP, pseudo-terminal, the USB
// simulator) only move bytes and call Tick when NextTickMs says so.
//
// What the device answers in this version:
//   0xAD 0x00                    -> a, 0x00 (synchronisation request and module address query alike)
//   0xAF 0x01 v                  -> nothing; v is kept as the route value
//   a, 0x03, 0x03, 0x48, 0x20    -> a, 0x04, 0x03, 0x08, 0x00, model (system entity, get option 8)
//   a, 0x02, 0x00, w             -> nothing; checked as the host's answer to one of our heartbeats
// where a is the device's module address. Every period it sends the heartbeat a, 0x02, 0x00, v (v counting up
// from 0, modulo 256) and expects a, 0x02, 0x00, v + 2 back within kHeartbeatAnswerMs. Answers are taken in
// order: one that fits a later heartbeat counts the earlier ones as lost; one that fits none is a wrong answer to
// the oldest heartbeat still waiting.
//
// Thread safety: every public member may be called from any thread. One mutex guards the state; the output
// callback is called after that mutex has been released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/vdev/Framing.h"

namespace vdev {

struct DeviceConfig {
  uint8_t model = 4;             // model number answered to the model query
  uint32_t serial = 0x40F5849A;  // identity (USB serial string "%08X", discovery)
  uint8_t moduleAddress = 6;     // even, non-zero
  uint32_t heartbeatMs = 0;      // 0: no heartbeats; else period of the device's heartbeat
};

// True when the configuration can be played (module address even and non-zero).
bool IsValidConfig(const DeviceConfig& config);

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
  // heartbeats until it is heard again). Counters and the route value stay.
  void Reset();
  // Called (with no lock held) whenever new output becomes available.
  void SetOutputCallback(std::function<void()> callback);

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
  };
  Stats GetStats() const;
  const DeviceConfig& Config() const { return config_; }
  // The value of the last route packet, or -1 before the first.
  int RouteValue() const;

 private:
  struct PendingHeartbeat {
    uint8_t value;
    uint64_t sentMs;
  };

  // All *Locked members run with mutex_ held.
  void HandlePacketLocked(const Packet& packet);
  void CheckHeartbeatAnswerLocked(uint8_t answer);
  void SendLocked(const Packet& packet);
  void HearHostLocked();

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
  std::shared_ptr<const std::function<void()>> outputCallback_;
};

}  // namespace vdev
