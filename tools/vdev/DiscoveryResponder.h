// The device's side of network discovery: it listens for the host's question on the multicast group and
// answers with the record that tells the host where the device's TCP link is.
//
// The question is 16 bytes, the first 1, multicast to 232.2.2.2 port 9888. The answer is 16 bytes sent to port
// 9889 of the asking address: offset 1 module address, 2..3 TCP port, 4..7 serial number, 12 model (multi-byte
// fields little-endian, every other byte 0). It goes out from the device's own address, which is how the host
// learns where to connect.
//
// The responder lives inside the transport's poll() loop: Fd() is polled for input, TimeoutMs() says when queued
// answers are due, and Handle() does the work without blocking.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace vdev {

constexpr uint16_t kDiscoveryQuestionPort = 9888;
constexpr uint16_t kDiscoveryAnswerPort = 9889;
constexpr char kDiscoveryGroup[] = "232.2.2.2";
constexpr size_t kDiscoveryRecordSize = 16;

// What the answer tells the host.
struct DiscoveryIdentity {
  uint8_t moduleAddress = 0;
  uint16_t tcpPort = 0;
  uint32_t serial = 0;
  uint8_t model = 0;
};

// Misbehaviour for testing hosts.
struct DiscoveryFault {
  enum class Kind {
    kNone,
    kShort,   // the answer is cut to its first kShortAnswerSize bytes
    kLong,    // the answer carries kLongAnswerExtra zero bytes after the record
    kFlood,   // each question is answered count times
    kSilent,  // the answer comes after those of count devices that never serve a host (below)
  };
  static constexpr size_t kShortAnswerSize = 12;
  static constexpr size_t kLongAnswerExtra = 4;
  static constexpr uint32_t kMaxSilentDevices = 1000;
  Kind kind = Kind::kNone;
  uint32_t count = 1;    // kFlood: answers per question; kSilent: silent devices
  uint32_t everyMs = 0;  // kFlood: pause between two answers; 0 for kFloodBurst answers each millisecond
  bool distinct = false;  // kFlood: answer i claims serial number + 1 + i (devices that do not exist)
};

// "short", "long", "flood=N", "flood=N,every=MS", either with ",distinct" (N from 1 to 1000000, MS from 1 to
// 60000) or "silent=N" (N from 1 to kMaxSilentDevices).
bool ParseDiscoveryFault(const std::string& text, DiscoveryFault& fault, std::string& error);

std::array<uint8_t, kDiscoveryRecordSize> EncodeDiscoveryAnswer(const DiscoveryIdentity& identity);

class DiscoveryResponder {
 public:
  // Flood answers sent per millisecond when no pause is given: fast, yet slow enough for a host to take them
  // without its receive buffer overflowing.
  static constexpr uint32_t kFloodBurst = 4;
  // Questions whose flood is still being sent, at most; further questions meanwhile go unanswered.
  static constexpr size_t kMaxPendingFloods = 64;

  // address: the dotted IPv4 address the device's link listens on. The group is joined on that address's
  // interface, or on every IPv4 interface for 0.0.0.0; answers go out from that address.
  DiscoveryResponder(std::string address, DiscoveryFault fault) : address_(std::move(address)), fault_(fault) {}
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Joins the group and binds the question port (with address reuse, so that several devices on one host can
  // answer); for kSilent also opens the silent devices' ports. On failure returns false with a message in error.
  //
  // Silent devices: device i (from 0) has the serial number identity.serial + 1 + i, the module address and
  // model of the identity, and a TCP port of its own on the address. At even i the port's listener keeps its
  // queue of connections full (backlog 0 and one connection of the responder's own that is never taken), so a
  // host's connect never completes; at odd i the connection completes and nothing ever reads or answers it.
  // Each question is answered with the silent devices' records in that order, then the device's own.
  bool Open(std::string& error);
  void SetIdentity(const DiscoveryIdentity& identity) { identity_ = identity; }

  // The descriptor to poll for input.
  int Fd() const { return questionFd_; }
  // poll() time-out until queued answers are due: -1 when none are queued.
  int TimeoutMs(uint64_t nowMs) const;
  // After each poll(): reads the questions that arrived (revents of Fd()), answers them, and sends the queued
  // answers that are due.
  void Handle(short revents, uint64_t nowMs);

  struct Stats {
    uint64_t questions = 0;    // 16-byte questions received
    uint64_t ignored = 0;      // other datagrams received
    uint64_t answersSent = 0;  // datagrams sent, whatever their size
    uint64_t sendFailures = 0;
  };
  const Stats& GetStats() const { return stats_; }

 private:
  struct Flood {
    sockaddr_in to;
    uint32_t left;
  };

  void ReadQuestions();
  void Answer(const sockaddr_in& to);
  bool Send(const sockaddr_in& to, const DiscoveryIdentity& identity);
  void SendDue(uint64_t nowMs);
  bool OpenSilentDevices(const in_addr& own, std::string& error);

  std::string address_;
  DiscoveryFault fault_;
  DiscoveryIdentity identity_;
  int questionFd_ = -1;
  int answerFd_ = -1;
  std::vector<int> silentFds_;         // the silent devices' listeners and the connections that fill them
  std::vector<uint16_t> silentPorts_;  // port of silent device i
  std::deque<Flood> floods_;  // oldest first
  uint64_t nextSendMs_ = 0;
  Stats stats_;
};

}  // namespace vdev
