/*
 * Plays the device's side of multicast discovery. Open joins the discovery group on one or all
 * IPv4 interfaces and opens a separate socket for answers. The owner's poll loop then calls Handle
 * and uses TimeoutMs as its wait. ReadQuestions checks each datagram, and Answer replies to the
 * asker with the encoded identity. A fault parsed by ParseDiscoveryFault changes the replies:
 * short and long change the answer's length, silent adds answers naming TCP ports that never
 * serve, and flood queues repeated answers that SendDue paces out over later calls.
 */
#include "tools/vdev/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vdev {
namespace {

// A question or any other datagram larger than this is still taken off the socket whole.
constexpr size_t kReceiveBuffer = 64;
// Datagrams read per Handle at most, so that a flood of questions cannot starve the device's link.
constexpr int kQuestionsPerRound = 64;
// A connection to a port of this host completes at once; this bounds the wait for it all the same.
constexpr int kFillWaitMs = 1000;

// Takes decimal digits only, so signs, spaces and "0x" fail before strtoul sees them, and errno
// catches values beyond unsigned long; "007" gives 7 and "" fails.
bool ParseUnsigned(const std::string& text, unsigned long min, unsigned long max, uint32_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long parsed = strtoul(text.c_str(), nullptr, 10);
  if (errno != 0 || parsed < min || parsed > max) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

// The IPv4 addresses of the host's interfaces, network order.
std::vector<in_addr> InterfaceAddresses() {
  std::vector<in_addr> result;
  ifaddrs* list = nullptr;
  // An empty result leaves Open with no group joined, so Open fails.
  if (getifaddrs(&list) != 0) return result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in address;
    // Copied rather than cast, since ifa_addr points at a generic sockaddr.
    memcpy(&address, entry->ifa_addr, sizeof address);
    result.push_back(address.sin_addr);
  }
  freeifaddrs(list);
  return result;
}

std::string Errno(const std::string& what) {
  return what + ": " + strerror(errno);
}

}  // namespace

// Fills a local copy, so fault stays unchanged on any error; "flood=3,every=100,distinct" gives
// count 3, everyMs 100 and distinct set.
bool ParseDiscoveryFault(const std::string& text, DiscoveryFault& fault, std::string& error) {
  DiscoveryFault parsed;
  if (text == "short") {
    parsed.kind = DiscoveryFault::Kind::kShort;
  } else if (text == "long") {
    parsed.kind = DiscoveryFault::Kind::kLong;
  } else if (text.rfind("silent=", 0) == 0) {
    parsed.kind = DiscoveryFault::Kind::kSilent;
    if (!ParseUnsigned(text.substr(7), 1, DiscoveryFault::kMaxSilentDevices, parsed.count)) {
      error = "bad --discovery-fault " + text + " (silent=N, N from 1 to " +
              std::to_string(DiscoveryFault::kMaxSilentDevices) + ")";
      return false;
    }
  } else if (text.rfind("flood=", 0) == 0) {
    parsed.kind = DiscoveryFault::Kind::kFlood;
    const std::string rest = text.substr(6);
    const size_t comma = rest.find(',');
    const std::string count = rest.substr(0, comma);
    bool ok = ParseUnsigned(count, 1, 1000000, parsed.count);
    std::string options = comma == std::string::npos ? "" : rest.substr(comma + 1);
    while (ok && !options.empty()) {
      const size_t next = options.find(',');
      const std::string option = options.substr(0, next);
      options = next == std::string::npos ? "" : options.substr(next + 1);
      // Each option may appear only once. A second distinct falls to the every= branch and fails
      // there. A second every= fails because everyMs is already nonzero, as its minimum is 1. An
      // empty option, as in "flood=3,,distinct", fails too.
      if (option == "distinct" && !parsed.distinct) {
        parsed.distinct = true;
      } else {
        ok = option.rfind("every=", 0) == 0 && parsed.everyMs == 0 &&
             ParseUnsigned(option.substr(6), 1, 60000, parsed.everyMs);
      }
    }
    if (!ok) {
      error = "bad --discovery-fault " + text + " (flood=N[,every=MS][,distinct])";
      return false;
    }
  } else {
    error = "unknown --discovery-fault " + text + " (short, long, flood=N[,every=MS][,distinct], silent=N)";
    return false;
  }
  fault = parsed;
  return true;
}

// Byte 0 stays 0, where a question carries 1, and every byte not set here is zero. Port and serial
// are little-endian: tcpPort 0x1F90 puts 0x90 in byte 2 and 0x1F in byte 3.
std::array<uint8_t, kDiscoveryRecordSize> EncodeDiscoveryAnswer(const DiscoveryIdentity& identity) {
  std::array<uint8_t, kDiscoveryRecordSize> record{};
  record[1] = identity.moduleAddress;
  record[2] = static_cast<uint8_t>(identity.tcpPort);
  record[3] = static_cast<uint8_t>(identity.tcpPort >> 8);
  for (int i = 0; i < 4; ++i) record[4 + i] = static_cast<uint8_t>(identity.serial >> (8 * i));
  record[12] = identity.model;
  return record;
}

// Open can fail after creating some sockets, so this closes whatever descriptors were opened.
DiscoveryResponder::~DiscoveryResponder() {
  if (questionFd_ >= 0) close(questionFd_);
  if (answerFd_ >= 0) close(answerFd_);
  for (int fd : silentFds_) close(fd);
}

bool DiscoveryResponder::Open(std::string& error) {
  in_addr own{};
  if (inet_pton(AF_INET, address_.c_str(), &own) != 1) {
    error = "not an IPv4 address: " + address_;
    return false;
  }
  in_addr group{};
  inet_pton(AF_INET, kDiscoveryGroup, &group);

  questionFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (questionFd_ < 0) {
    error = Errno("socket");
    return false;
  }
  const int one = 1;
  const int zero = 0;
  // SO_REUSEADDR lets several responders on one host bind the same question port.
  setsockopt(questionFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only questions that arrive on an interface this device joined the group on: by default Linux hands every
  // socket bound to the port each group datagram the host takes in, whichever interface it came through.
  if (setsockopt(questionFd_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) {
    error = Errno("IP_MULTICAST_ALL");
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(kDiscoveryQuestionPort);
  if (bind(questionFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    error = Errno("bind UDP port " + std::to_string(kDiscoveryQuestionPort));
    return false;
  }

  const std::vector<in_addr> interfaces =
      own.s_addr == htonl(INADDR_ANY) ? InterfaceAddresses() : std::vector<in_addr>{own};
  int joined = 0;
  for (const in_addr& through : interfaces) {
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface = through;
    if (setsockopt(questionFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0) ++joined;
  }
  if (joined == 0) {
    // errno here comes from the last join that failed.
    error = Errno(std::string("join ") + kDiscoveryGroup + " on " + address_);
    return false;
  }

  answerFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (answerFd_ < 0) {
    error = Errno("socket");
    return false;
  }
  // Binding to the given address makes answers leave from it; unbound, the kernel picks the source
  // address by route.
  if (own.s_addr != htonl(INADDR_ANY)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = own;
    if (bind(answerFd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      error = Errno("bind " + address_);
      return false;
    }
  }
  // Silent listeners are opened only for the silent fault.
  return fault_.kind != DiscoveryFault::Kind::kSilent || OpenSilentDevices(own, error);
}

// Each silent device is a TCP listener on a kernel-chosen port, read back by getsockname. Even
// indices are unreachable: backlog 0 and one connection from this host fill the queue. Odd indices
// queue connections, but nothing ever accepts them.
bool DiscoveryResponder::OpenSilentDevices(const in_addr& own, std::string& error) {
  for (uint32_t i = 0; i < fault_.count; ++i) {
    const bool unreachable = i % 2 == 0;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
      error = Errno("socket");
      return false;
    }
    silentFds_.push_back(listener);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = own;
    socklen_t length = sizeof local;
    // Backlog 0 holds one completed connection; a host's connection beyond it is dropped at its first step.
    if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        listen(listener, unreachable ? 0 : SOMAXCONN) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      error = Errno("silent device port");
      return false;
    }
    silentPorts_.push_back(ntohs(local.sin_port));
    if (!unreachable) continue;
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (filler < 0) {
      error = Errno("socket");
      return false;
    }
    silentFds_.push_back(filler);
    // When the listener took any address, the filler connects to it through loopback.
    if (local.sin_addr.s_addr == htonl(INADDR_ANY)) local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string what = "fill the queue of silent device port " + std::to_string(ntohs(local.sin_port));
    if (connect(filler, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 && errno != EINPROGRESS) {
      error = Errno(what);
      return false;
    }
    // The connect does not block, so this waits for writability and then reads SO_ERROR to learn
    // whether the connection was made.
    pollfd connected = {filler, POLLOUT, 0};
    int failure = 0;
    socklen_t size = sizeof failure;
    if (poll(&connected, 1, kFillWaitMs) != 1 || getsockopt(filler, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 ||
        failure != 0) {
      error = what + ": not connected within " + std::to_string(kFillWaitMs) + " ms" +
              (failure != 0 ? std::string(" (") + strerror(failure) + ")" : "");
      return false;
    }
  }
  return true;
}

// -1 lets poll wait without limit while no flood is pending, and 0 means a send is already due;
// longer waits are clamped to INT_MAX.
int DiscoveryResponder::TimeoutMs(uint64_t nowMs) const {
  if (floods_.empty()) return -1;
  if (nextSendMs_ <= nowMs) return 0;
  const uint64_t wait = nextSendMs_ - nowMs;
  return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

// Runs SendDue even when no input arrived, so due flood answers also go out after a poll timeout.
void DiscoveryResponder::Handle(short revents, uint64_t nowMs) {
  if (revents & POLLIN) ReadQuestions();
  SendDue(nowMs);
}

void DiscoveryResponder::ReadQuestions() {
  for (int i = 0; i < kQuestionsPerRound; ++i) {
    uint8_t buffer[kReceiveBuffer];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // MSG_TRUNC makes recvfrom report the full length of an oversized datagram, so it fails the
    // size check instead of passing as a truncated record.
    const ssize_t got =
        recvfrom(questionFd_, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return;  // nothing more for now (EAGAIN), or nothing to do about it
    // A question is exactly one record with byte 0 set to 1.
    if (got != static_cast<ssize_t>(kDiscoveryRecordSize) || buffer[0] != 1 || from.sin_family != AF_INET) {
      ++stats_.ignored;
      continue;
    }
    ++stats_.questions;
    // The answer goes to the asker's address but on the answer port, not the port the question
    // came from.
    from.sin_port = htons(kDiscoveryAnswerPort);
    Answer(from);
  }
}

void DiscoveryResponder::Answer(const sockaddr_in& to) {
  // Silent answers go first, with serial+1+i: serial 100 and two silent ports give 101 and 102.
  for (size_t i = 0; i < silentPorts_.size(); ++i) {
    DiscoveryIdentity silent = identity_;
    silent.serial = identity_.serial + 1 + static_cast<uint32_t>(i);
    silent.tcpPort = silentPorts_[i];
    Send(to, silent);
  }
  if (fault_.kind != DiscoveryFault::Kind::kFlood) {
    Send(to, identity_);
    return;
  }
  // While kMaxPendingFloods floods are queued, further questions get no answer at all.
  if (floods_.size() >= kMaxPendingFloods) return;
  floods_.push_back({to, fault_.count});
}

bool DiscoveryResponder::Send(const sockaddr_in& to, const DiscoveryIdentity& identity) {
  std::vector<uint8_t> datagram;
  const auto record = EncodeDiscoveryAnswer(identity);
  datagram.assign(record.begin(), record.end());
  // short cuts the record to kShortAnswerSize bytes; long appends kLongAnswerExtra zero bytes.
  if (fault_.kind == DiscoveryFault::Kind::kShort) datagram.resize(DiscoveryFault::kShortAnswerSize);
  if (fault_.kind == DiscoveryFault::Kind::kLong) datagram.resize(datagram.size() + DiscoveryFault::kLongAnswerExtra);
  const ssize_t sent =
      sendto(answerFd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // A partial send also counts as a failure.
  if (sent != static_cast<ssize_t>(datagram.size())) {
    ++stats_.sendFailures;
    return false;
  }
  ++stats_.answersSent;
  return true;
}

void DiscoveryResponder::SendDue(uint64_t nowMs) {
  if (floods_.empty() || nowMs < nextSendMs_) return;
  // With every=MS, one answer goes out per MS. Without it, kFloodBurst answers go out per
  // millisecond. Only the front flood is served, so later floods wait until it finishes.
  const uint32_t batch = fault_.everyMs > 0 ? 1 : kFloodBurst;
  for (uint32_t i = 0; i < batch && !floods_.empty(); ++i) {
    Flood& flood = floods_.front();
    // A full send buffer leaves the answer for the next round.
    DiscoveryIdentity claimed = identity_;
    // distinct numbers the answers serial+1 through serial+count as left falls: count 3 and serial
    // 100 give 101, 102 and 103.
    if (fault_.distinct) claimed.serial = identity_.serial + 1 + (fault_.count - flood.left);
    // A full send buffer stops the batch with left unchanged, so the same answer is retried. Any
    // other failure still counts down, and that answer is lost.
    if (!Send(flood.to, claimed) && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (--flood.left == 0) floods_.pop_front();
  }
  // The next send is due after everyMs, or after 1 ms in burst mode.
  nextSendMs_ = nowMs + (fault_.everyMs > 0 ? fault_.everyMs : 1);
}

}  // namespace vdev
