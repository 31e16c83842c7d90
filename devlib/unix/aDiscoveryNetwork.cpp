// TCPIP discovery and the host's IPv4 interface list.
#include <arpa/inet.h>
#include <czmq.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "devlib/common/aDiscoveryAnswers.h"
#include "devlib/common/aDiscoveryInternal.h"

namespace {

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

constexpr int kAnswerSocketBuffer = 1 << 20;

bool SetReuse(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

// The socket the answers arrive on: any local address, the answer port. Address reuse lets
// several programs on one host search at the same time. Each datagram comes with the interface it
// arrived on (IP_PKTINFO) and the kernel's receive time (SO_TIMESTAMPNS): a search takes only answers
// through the interfaces it asked on and after its question, however late they are read. -1 when it
// cannot be made.
int OpenAnswerSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(aDISCOVERY_TCPIP_ANSWER_PORT);
  // Room for a couple of thousand records (the kernel caps it at its limit for a process): a flood that
  // comes while the reader waits for the processor must not push out real devices' answers. Best effort.
  const int room = kAnswerSocketBuffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
  if (!SetReuse(fd) || setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int64_t RealtimeNs(const timespec& at) {
  return static_cast<int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}

int64_t RealtimeNowNs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return RealtimeNs(now);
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

// The interface index of an address entry; an alias label ("eth0:1") names its interface before the colon.
uint32_t InterfaceIndex(const char* name) {
  if (name == nullptr) return 0;
  std::string text(name);
  const size_t colon = text.find(':');
  if (colon != std::string::npos) text.resize(colon);
  return if_nametoindex(text.c_str());
}

// Where the question goes: every IPv4 address of the host but 0.0.0.0 and 127.0.0.1, with its interface
// and network, and the host's loopback interfaces. defaultInterfaceOnly when the addresses cannot be read.
aDiscoveryQuestion PlanQuestion() {
  aDiscoveryQuestion question;
  ifaddrs* addresses = nullptr;
  if (getifaddrs(&addresses) != 0) {
    question.defaultInterfaceOnly = true;
    return question;
  }
  for (const ifaddrs* entry = addresses; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) {
      const uint32_t index = InterfaceIndex(entry->ifa_name);
      if (index != 0 && std::find(question.loopbacks.begin(), question.loopbacks.end(), index) == question.loopbacks.end())
        question.loopbacks.push_back(index);
    }
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in address;
    std::memcpy(&address, entry->ifa_addr, sizeof(address));
    const uint32_t value = address.sin_addr.s_addr;
    if (value == htonl(INADDR_ANY) || value == htonl(INADDR_LOOPBACK)) continue;
    uint32_t netmask = 0xFFFFFFFFu;  // no mask given: the address alone is its network
    if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
      sockaddr_in mask;
      std::memcpy(&mask, entry->ifa_netmask, sizeof(mask));
      netmask = mask.sin_addr.s_addr;
    }
    question.asked.push_back({InterfaceIndex(entry->ifa_name), value, netmask});
  }
  freeifaddrs(addresses);
  return question;
}

// Asks through every planned interface (or once through the default interface). Returns how many
// questions went out; those that did not go out are dropped from the plan.
int AskEverywhere(aDiscoveryQuestion& question) {
  if (question.defaultInterfaceOnly) return Ask(0) ? 1 : 0;
  std::vector<aDiscoveryAskedInterface> asked;
  for (const aDiscoveryAskedInterface& each : question.asked) {
    if (Ask(each.address)) asked.push_back(each);
  }
  question.asked = std::move(asked);
  return static_cast<int>(question.asked.size());
}

// Waits up to waitMs for the answer socket to become readable: 1 readable, 0 time-out, -1 error.
int WaitReadable(int fd, int64_t waitMs) {
  pollfd wait = {fd, POLLIN, 0};
  const int ready = poll(&wait, 1, static_cast<int>(waitMs));
  if (ready < 0) return errno == EINTR ? 1 : -1;  // an interrupted wait just looks again
  return ready > 0 ? 1 : 0;
}

// One datagram read from the answer socket, as the searches' sieves take it.
struct Datagram {
  uint8_t bytes[aDISCOVERY_TCPIP_RECORD_SIZE];
  size_t length;  // the whole datagram's length (MSG_TRUNC), so a longer one is never read as a record
  uint32_t source;
  uint32_t interfaceIndex;
  int64_t arrivedNs;
};

// The searches under way in this process share one answer socket. The devices answer to the answer
// port of the question's source address, and a unicast datagram to a port that several sockets share
// (address reuse) is given to one of them only: two threads searching with sockets of their own would
// take each other's answers, and a device would go unfound. So the first search opens the socket and
// the last one closes it; whichever search is waiting reads it and hands every datagram to all of them,
// each judging by its own question what it takes. (Other programs' searches have sockets of their own;
// that is not changed by this.)
class AnswerHub {
 public:
  // One search's share: its sieve and the answers it took. Guarded by the hub's lock.
  struct Search {
    aDiscoveryAnswerSieve sieve;
    std::deque<linkSpec> answers;
  };

  // Registers the search; false when there is no answer socket to be had. Until its question is set,
  // the search takes nothing.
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

  // The search's question is about to go out: from now on it takes answers that arrive.
  void Asking(Search* search, const aDiscoveryQuestion& question) {
    std::lock_guard<std::mutex> guard(lock_);
    search->sieve.setQuestion(question);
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

  // The search's next answer, waiting until the monotonic time until at most. False when none came by
  // then (datagrams the search does not take do not end the wait), or the socket failed.
  bool Next(Search* search, int64_t until, linkSpec* spec) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      if (!search->answers.empty()) {
        *spec = search->answers.front();
        search->answers.pop_front();
        return true;
      }
      const int64_t left = until - MonotonicMs();
      if (failed_ || left <= 0) return false;
      if (reading_) {
        // Another search reads; it hands over what comes, and wakes the others when it stops reading.
        arrived_.wait_for(guard, std::chrono::milliseconds(left));
        continue;
      }
      reading_ = true;
      const int fd = fd_;
      guard.unlock();
      std::vector<Datagram> read;
      bool broken = false;
      const int ready = WaitReadable(fd, left);
      if (ready < 0) broken = true;
      if (ready > 0) Drain(fd, read, broken);
      guard.lock();
      reading_ = false;
      failed_ = failed_ || broken;
      for (Search* each : searches_) {
        for (const Datagram& datagram : read) {
          const aDiscoveryArrival arrival = {datagram.bytes, datagram.length, datagram.source, datagram.interfaceIndex,
                                             datagram.arrivedNs};
          linkSpec taken;
          if (each->sieve.sift(arrival, &taken) == aDiscoveryVerdict::kTaken) each->answers.push_back(taken);
        }
      }
      arrived_.notify_all();
    }
  }

 private:
  // Datagrams read in one go at most: a flood is handed on in rounds, and the wait's bound is looked at
  // between them.
  static constexpr size_t kMaxDrain = 256;

  // Reads the datagrams waiting on the socket into read; broken: a receive failed.
  static void Drain(int fd, std::vector<Datagram>& read, bool& broken) {
    while (read.size() < kMaxDrain) {
      Datagram datagram{};
      sockaddr_in source{};
      iovec part = {datagram.bytes, sizeof(datagram.bytes)};
      alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec))];
      msghdr message{};
      message.msg_name = &source;
      message.msg_namelen = sizeof(source);
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      // MSG_TRUNC: the datagram's real length, so a longer one is recognised and not read as a record.
      const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) broken = true;
        return;
      }
      if (message.msg_namelen < sizeof(source) || source.sin_family != AF_INET) continue;
      datagram.length = static_cast<size_t>(got);
      datagram.source = source.sin_addr.s_addr;
      // Without a kernel time (never expected) the time of reading stands in: later, never earlier.
      datagram.arrivedNs = RealtimeNowNs();
      for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO &&
            item->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(item), sizeof(info));
          datagram.interfaceIndex = static_cast<uint32_t>(info.ipi_ifindex);
        } else if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS &&
                   item->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
          timespec at;
          std::memcpy(&at, CMSG_DATA(item), sizeof(at));
          datagram.arrivedNs = RealtimeNs(at);
        }
      }
      read.push_back(datagram);
    }
  }

  std::mutex lock_;  // guards every field below, and every registered search's share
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

// Takes answers until silence (no new device for aDISCOVERY_TCPIP_SILENCE_MS), the answer limit, the
// time limit after the question, a failed receive, or the callback's stop.
void aDiscovery_ScanTCPIP(aDiscoveryTally* tally) {
  AnswerHub& hub = Hub();
  AnswerHub::Search search;
  // The answer socket comes first, so that no early answer finds the port closed.
  if (!hub.Join(&search)) return;
  aDiscoveryQuestion question = PlanQuestion();
  // Stamped before the first question goes out: a device may answer before the last one has.
  question.askedNs = RealtimeNowNs();
  hub.Asking(&search, question);
  const int64_t askedMs = MonotonicMs();
  if (AskEverywhere(question) > 0) {
    // Interfaces whose question did not go out are no longer asked.
    hub.Asking(&search, question);
    const int64_t deadline = askedMs + aDISCOVERY_TCPIP_MAX_TIME_MS;
    int64_t lastHeard = askedMs;
    for (int taken = 0; taken < aDISCOVERY_TCPIP_MAX_ANSWERS;) {
      // Past the bound, answers already handed to this search are still taken (the callback may have been
      // slow); nothing more is waited for.
      const int64_t until = std::min(deadline, lastHeard + aDISCOVERY_TCPIP_SILENCE_MS);
      linkSpec spec;
      if (!hub.Next(&search, until, &spec)) break;
      lastHeard = MonotonicMs();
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
