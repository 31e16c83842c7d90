// TCPIP discovery and the host's IPv4 interface list.
#include <arpa/inet.h>
#include <czmq.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "devlib/common/aDiscoveryInternal.h"

namespace {

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool SetReuse(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

// The socket the answers arrive on: any local address, the answer port. Address reuse lets
// several programs on one host search at the same time. -1 when it cannot be made.
int OpenAnswerSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(aDISCOVERY_TCPIP_ANSWER_PORT);
  if (!SetReuse(fd) || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the question once through the interface with that address (network order), or through
// the default interface when it is 0. True when it went out.
bool Ask(uint32_t interfaceAddress) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = SetReuse(fd);
  if (sent && interfaceAddress != 0) {
    in_addr through{};
    through.s_addr = interfaceAddress;
    sent = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof(through)) == 0;
  }
  if (sent) {
    uint8_t question[aDISCOVERY_TCPIP_RECORD_SIZE] = {1};
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(aDISCOVERY_TCPIP_QUESTION_PORT);
    inet_pton(AF_INET, aDISCOVERY_TCPIP_GROUP, &group.sin_addr);
    sent = sendto(fd, question, sizeof(question), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group)) ==
           static_cast<ssize_t>(sizeof(question));
  }
  close(fd);
  return sent;
}

// Asks through every IPv4 address of the host but 0.0.0.0 and 127.0.0.1, or once through the
// default interface when the addresses cannot be read. Returns how many questions went out.
int AskEverywhere() {
  ifaddrs* addresses = nullptr;
  if (getifaddrs(&addresses) != 0) return Ask(0) ? 1 : 0;
  int asked = 0;
  for (const ifaddrs* entry = addresses; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in address;
    std::memcpy(&address, entry->ifa_addr, sizeof(address));
    const uint32_t value = address.sin_addr.s_addr;
    if (value == htonl(INADDR_ANY) || value == htonl(INADDR_LOOPBACK)) continue;
    if (Ask(value)) ++asked;
  }
  freeifaddrs(addresses);
  return asked;
}

// Waits up to waitMs for the answer socket to become readable: 1 readable, 0 time-out, -1 error.
int WaitReadable(int fd, int64_t waitMs) {
  pollfd wait = {fd, POLLIN, 0};
  const int ready = poll(&wait, 1, static_cast<int>(waitMs));
  if (ready < 0) return errno == EINTR ? 1 : -1;  // an interrupted wait just looks again
  return ready > 0 ? 1 : 0;
}

// The searches under way in this process share one answer socket. The devices answer to the answer
// port of the question's source address, and a unicast datagram to a port that several sockets share
// (address reuse) is given to one of them only: two threads searching with sockets of their own would
// take each other's answers, and a device would go unfound. So the first search opens the socket and
// the last one closes it; whichever search is waiting reads it and hands every answer to all of them.
// (Other programs' searches have sockets of their own; that is not changed by this.)
class AnswerHub {
 public:
  enum class Taken { kAnswer, kActivity, kNothing };

  // One answer as the hub hands it on. shared: it came while other searches were under way too, so it
  // may answer another search's question.
  struct Answer {
    linkSpec spec;
    bool shared;
  };
  // One search's share: what arrived since it joined. Guarded by the hub's lock.
  struct Search {
    std::deque<Answer> answers;
    bool activity = false;  // a datagram that was no answer arrived
    // The devices (address, port, serial number) it was handed. A shared answer from one of them again is
    // another search's answer: passed over, so that it neither lists a device twice nor keeps this
    // search from falling silent. (A search alone takes every answer, repeated ones included.)
    std::set<std::tuple<uint32_t, uint16_t, uint32_t>> seen;
  };

  // Registers the search; false when there is no answer socket to be had.
  bool Join(Search* search) {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ < 0) {
      fd_ = OpenAnswerSocket();
      failed_ = false;
      if (fd_ < 0) return false;
    }
    searches_.push_back(search);
    return true;
  }

  void Leave(Search* search) {
    std::lock_guard<std::mutex> guard(lock_);
    searches_.remove(search);
    // The reader is always a registered search, so nobody reads the socket now.
    if (searches_.empty() && fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

  // The search's next answer, waiting until the monotonic time until at most. kActivity: only datagrams
  // that were no answers came; kNothing: nothing came by then, or the socket failed.
  Taken Next(Search* search, int64_t until, linkSpec* spec) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      while (!search->answers.empty()) {
        const Answer answer = search->answers.front();
        search->answers.pop_front();
        const auto key = std::make_tuple(answer.spec.t.ip.ipAddress, answer.spec.t.ip.ipPort, answer.spec.serialNumber);
        const bool again = !search->seen.insert(key).second;
        if (answer.shared && again) continue;
        *spec = answer.spec;
        return Taken::kAnswer;
      }
      if (search->activity) {
        search->activity = false;
        return Taken::kActivity;
      }
      const int64_t left = until - MonotonicMs();
      if (failed_ || left <= 0) return Taken::kNothing;
      if (reading_) {
        // Another search reads; it hands over what comes, and wakes the others when it stops reading.
        arrived_.wait_for(guard, std::chrono::milliseconds(left));
        continue;
      }
      reading_ = true;
      const int fd = fd_;
      guard.unlock();
      std::vector<linkSpec> taken;
      bool other = false;
      bool broken = false;
      const int ready = WaitReadable(fd, left);
      if (ready < 0) broken = true;
      if (ready > 0) Drain(fd, taken, other, broken);
      guard.lock();
      reading_ = false;
      failed_ = failed_ || broken;
      const bool shared = searches_.size() > 1;
      for (Search* each : searches_) {
        for (const linkSpec& answer : taken) {
          if (each->answers.size() < aDISCOVERY_TCPIP_MAX_ANSWERS) each->answers.push_back({answer, shared});
        }
        each->activity = each->activity || other;
      }
      arrived_.notify_all();
    }
  }

 private:
  // Reads every datagram waiting on the socket: answers into taken; other marks datagrams that were
  // none; broken a receive that failed.
  static void Drain(int fd, std::vector<linkSpec>& taken, bool& other, bool& broken) {
    for (;;) {
      uint8_t record[aDISCOVERY_TCPIP_RECORD_SIZE];
      sockaddr_in source{};
      socklen_t sourceLength = sizeof(source);
      // MSG_TRUNC: the datagram's real length, so a longer one is recognised and not read as a record.
      const ssize_t got = recvfrom(fd, record, sizeof(record), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&source), &sourceLength);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) broken = true;
        return;
      }
      linkSpec spec;
      if (got != aDISCOVERY_TCPIP_RECORD_SIZE || sourceLength < sizeof(source) || source.sin_family != AF_INET ||
          aDiscovery_SpecFromTCPIPAnswer(record, sizeof(record), source.sin_addr.s_addr, &spec) != aErrNone) {
        other = true;  // not an answer: ignored, and not counted as one
        continue;
      }
      taken.push_back(spec);
    }
  }

  std::mutex lock_;  // guards every field below
  std::condition_variable arrived_;
  std::list<Search*> searches_;
  int fd_ = -1;
  bool reading_ = false;  // a search is waiting on the socket (with the lock released)
  bool failed_ = false;   // a receive failed; searches end until the socket is made again
};

AnswerHub& Hub() {
  static AnswerHub hub;
  return hub;
}

}  // namespace

// Takes answers until silence, the answer or time limit, a failed receive, or the callback's stop.
void aDiscovery_ScanTCPIP(aDiscoveryTally* tally) {
  AnswerHub& hub = Hub();
  AnswerHub::Search search;
  // The answer socket comes first, so that no early answer finds the port closed.
  if (!hub.Join(&search)) return;
  if (AskEverywhere() > 0) {
    const int64_t deadline = MonotonicMs() + aDISCOVERY_TCPIP_MAX_TIME_MS;
    int taken = 0;
    while (taken < aDISCOVERY_TCPIP_MAX_ANSWERS) {
      const int64_t now = MonotonicMs();
      if (now >= deadline) break;
      const int64_t until = deadline - now < aDISCOVERY_TCPIP_SILENCE_MS ? deadline : now + aDISCOVERY_TCPIP_SILENCE_MS;
      linkSpec spec;
      const AnswerHub::Taken what = hub.Next(&search, until, &spec);
      if (what == AnswerHub::Taken::kNothing) break;
      if (what == AnswerHub::Taken::kActivity) continue;
      ++taken;
      if (!aDiscovery_Report(tally, &spec)) break;
    }
  }
  hub.Leave(&search);
}

extern "C" {

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity) {
  if (addresses == nullptr || capacity == 0) return 0;
  ziflist_t* list = ziflist_new();
  if (list == nullptr) return 0;
  uint32_t written = 0;
  for (const char* name = ziflist_first(list); name != nullptr && written < capacity; name = ziflist_next(list)) {
    const char* text = ziflist_address(list);
    in_addr address{};
    if (text == nullptr || inet_pton(AF_INET, text, &address) != 1) continue;
    addresses[written++] = address.s_addr;
  }
  ziflist_destroy(&list);
  return written;
}

}  // extern "C"
