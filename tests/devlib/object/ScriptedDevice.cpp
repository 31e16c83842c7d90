/*
 * Runs a fake device on a loopback TCP port that the operating system picks, served by one
 * background thread. Run polls a wake pipe, the listening socket and the current connection; each
 * byte received goes through HandleBytes, which answers address questions, records packets and
 * sends the installed handler's replies. State the test reads (received packets, counters, the
 * connection) is guarded by mutex_ and announced on changed_. writeMutex_ is always taken before
 * mutex_ when both are needed, and it keeps conn_ from being closed or replaced while WriteAll
 * sends on it. Destruction sets stop_ and writes to the pipe so the thread leaves poll and
 * returns.
 */
#include "tests/devlib/object/ScriptedDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tools/vdev/Framing.h"

namespace objecttest {

WirePacket From(uint8_t address, Bytes data) {
  return WirePacket{address, std::move(data)};
}

// Binds to port 0 and reads the port chosen back with getsockname.
ScriptedDevice::ScriptedDevice(uint8_t moduleAddress)
    : module_(moduleAddress), reader_(std::make_unique<vdev::FrameReader>()) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_, 4) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // On any setup failure port_ stays 0, so ok() is false and no thread is started.
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started last, so the thread sees every descriptor already set up.
  thread_ = std::thread([this] { Run(); });
}

ScriptedDevice::~ScriptedDevice() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Without this byte, poll with no timeout could block for ever when no traffic arrives, and join
  // would hang.
  if (wake_[1] >= 0) {
    const uint8_t byte = 1;
    (void)!write(wake_[1], &byte, 1);
  }
  // Joined before the descriptors close, so the thread never polls or reads a closed one.
  if (thread_.joinable()) thread_.join();
  if (conn_ >= 0) close(conn_);
  if (listen_ >= 0) close(listen_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

// The specifier TcpSpec builds, with this device's port.
linkSpec ScriptedDevice::Spec() const {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serialNumber = 0x40F5849A;
  spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
  spec.t.ip.ipPort = port_;
  return spec;
}

// HandleBytes holds handlerMutex_ while the handler runs, so calling this from inside a handler
// would lock the same non-recursive mutex twice.
void ScriptedDevice::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  handler_ = std::move(handler);
}

void ScriptedDevice::SetAnswersAddress(bool answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  answersAddress_ = answers;
}

// The wait only checks that some connection was ever accepted; it gives up after 5 s and then
// finds no descriptor. The loop keeps calling send after partial sends, and MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE.
bool ScriptedDevice::WriteAll(const Bytes& bytes) {
  {
    // A host that connected may not have been accepted yet.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return connections_ > 0; });
  }
  // The connection is closed only with writeMutex_ held, so it stays open while this writes.
  std::lock_guard<std::mutex> writeLock(writeMutex_);
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = conn_;
  }
  // -1 before any accept and after Run has seen the host close.
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ScriptedDevice::Send(const WirePacket& packet) {
  // Wire form is address, length, data: From(6, {4, 8, 9, 0}) goes out as 6, 4, 4, 8, 9, 0.
  Bytes wire{packet.address, static_cast<uint8_t>(packet.data.size())};
  wire.insert(wire.end(), packet.data.begin(), packet.data.end());
  return WriteAll(wire);
}

// Returns a copy, so the caller can read it while the device thread keeps appending.
std::vector<WirePacket> ScriptedDevice::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void ScriptedDevice::ClearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
}

// Woken by the notify in HandleBytes; returns false if the count is still short when the timeout
// ends.
bool ScriptedDevice::WaitReceived(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= count; });
}

size_t ScriptedDevice::AddressQuestions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return addressQuestions_;
}

size_t ScriptedDevice::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

// Takes writeMutex_ before mutex_, the same order as Run and WriteAll, so these paths cannot lock
// each other out.
void ScriptedDevice::Hangup() {
  std::lock_guard<std::mutex> writeLock(writeMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the device's side is closed: what the host still sends is taken in, so no reset reaches the host
  // before it has read what came before the end.
  if (conn_ >= 0) shutdown(conn_, SHUT_WR);
}

// Feeds one byte at a time, so a packet split over several reads, or several packets in one read,
// are all handled. Route-address packets are dropped, link-control packets are counted and perhaps
// answered, heartbeat answers are dropped, and every other packet is recorded and handed to the
// handler.
void ScriptedDevice::HandleBytes(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (!reader_->Feed(bytes[i]).complete) continue;
    const vdev::Packet& packet = reader_->packet();
    if (packet.address == vdev::kRouteAddress) continue;
    if (packet.address == vdev::kLinkControlAddress) {
      bool answer = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++addressQuestions_;
        answer = answersAddress_;
      }
      changed_.notify_all();
      // The flag is read under mutex_ but the answer is sent after releasing it, since WriteAll
      // takes mutex_ itself.
      if (answer) Send(From(module_, {}));
      continue;
    }
    // Copied out of the reader, so the record does not depend on the reader's storage.
    WirePacket received{packet.address, Bytes(packet.data, packet.data + packet.dataSize)};
    if (received.data.size() == 2 && received.data[0] == 0) continue;  // a heartbeat answer
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the handler runs, so WaitReceived counts a packet even when its handler
      // sends nothing.
      received_.push_back(received);
    }
    changed_.notify_all();
    std::vector<WirePacket> replies;
    {
      std::lock_guard<std::mutex> lock(handlerMutex_);
      if (handler_) replies = handler_(received);
    }
    // Replies are sent after handlerMutex_ is released, so SetHandler does not wait on network
    // writes.
    for (const WirePacket& reply : replies) Send(reply);
  }
}

// Everything runs on this thread, so packets are handled in the order they arrive, and no further
// bytes are read until the replies to earlier ones have been sent.
void ScriptedDevice::Run() {
  uint8_t buffer[4096];
  for (;;) {
    int conn = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      conn = conn_;
    }
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {conn, POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, is simply retried.
    if (poll(fds, conn >= 0 ? 3 : 2, -1) < 0) continue;
    if (fds[0].revents != 0) continue;  // stop requested: checked at the top
    if (fds[1].revents & POLLIN) {
      const int accepted = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        const int on = 1;
        setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Cleared so a partial frame left by the old connection cannot run into the new one's
        // bytes; only this thread uses reader_, so no lock is taken.
        reader_->Reset();
        std::lock_guard<std::mutex> writeLock(writeMutex_);
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
        // One host at a time, as a device: a newer connection replaces the older one.
        if (conn_ >= 0) close(conn_);
        conn_ = accepted;
        changed_.notify_all();
        continue;
      }
    }
    // POLLHUP and POLLERR also lead to recv, which then returns 0 or -1 and ends the connection
    // below.
    if (conn >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = recv(conn, buffer, sizeof buffer, 0);
      if (n <= 0) {
        std::lock_guard<std::mutex> writeLock(writeMutex_);
        std::lock_guard<std::mutex> lock(mutex_);
        // Closes only the descriptor this pass read from.
        if (conn_ == conn) {
          close(conn_);
          conn_ = -1;
        }
        continue;
      }
      HandleBytes(buffer, static_cast<size_t>(n));
    }
  }
}

}  // namespace objecttest
