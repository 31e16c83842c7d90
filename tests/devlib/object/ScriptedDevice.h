// A device on a TCP loopback port whose answers a test scripts packet by packet: it reads the wire
// form with the virtual device's own reader (tools/vdev/Framing), answers the module address
// question itself (unless told not to), records every other packet it receives and answers each
// with what the test's handler returns. The test can also send packets on its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "devlib/common/aLinkTarget.h"

namespace vdev {
class FrameReader;
}

namespace objecttest {

using Bytes = std::vector<uint8_t>;

struct WirePacket {
  uint8_t address = 0;
  Bytes data;
  bool operator==(const WirePacket&) const = default;
};

class ScriptedDevice {
 public:
  // Packets the device sends back for one received packet (none: it stays silent).
  using Handler = std::function<std::vector<WirePacket>(const WirePacket&)>;

  explicit ScriptedDevice(uint8_t moduleAddress = 6);
  ~ScriptedDevice();
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  uint8_t moduleAddress() const { return module_; }
  // A TCPIP link specifier for this device.
  linkSpec Spec() const;

  // Replaces the handler; returns once no call of the previous one is running.
  void SetHandler(Handler handler);
  // Installs a handler for the life of this object, which the handler's state must outlive; when it
  // ends, no call of the handler runs any more.
  class Answering {
   public:
    Answering(ScriptedDevice& device, Handler handler) : device_(device) { device_.SetHandler(std::move(handler)); }
    ~Answering() { device_.SetHandler({}); }
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;

   private:
    ScriptedDevice& device_;
  };
  // Whether the empty packet to the link-control address is answered (it is by default).
  void SetAnswersAddress(bool answers);
  // Sends a packet to the connected host now; false when none is connected.
  bool Send(const WirePacket& packet);
  // Ends the connection towards the host, after what was sent (the device went away).
  void Hangup();

  // Packets received, other than link-control, route and heartbeat answers, in order.
  std::vector<WirePacket> Received() const;
  void ClearReceived();
  // Waits until at least count packets were received.
  bool WaitReceived(size_t count, int timeoutMs = 5000) const;
  // Module address questions received.
  size_t AddressQuestions() const;
  // Host connections accepted so far.
  size_t Connections() const;

 private:
  void Run();
  void HandleBytes(const uint8_t* bytes, size_t length);
  bool WriteAll(const Bytes& bytes);

  const uint8_t module_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::unique_ptr<vdev::FrameReader> reader_;  // the device thread's
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Held while the handler runs.
  std::mutex handlerMutex_;
  Handler handler_;  // guarded by handlerMutex_

  // Guarded by mutex_.
  bool answersAddress_ = true;
  std::vector<WirePacket> received_;
  size_t addressQuestions_ = 0;
  size_t connections_ = 0;
  int conn_ = -1;  // written by the device thread under mutex_; writes to it are serialised by writeMutex_
  bool stop_ = false;

  std::mutex writeMutex_;
};

// Builds a packet from the device's module address.
WirePacket From(uint8_t address, Bytes data);

}  // namespace objecttest
