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
#include <cstring>
#include <mutex>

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

// Takes answers until silence, the answer or time limit, a failed receive, or the callback's stop.
void TakeAnswers(int fd, aDiscoveryTally* tally) {
  const int64_t deadline = MonotonicMs() + aDISCOVERY_TCPIP_MAX_TIME_MS;
  int taken = 0;
  while (taken < aDISCOVERY_TCPIP_MAX_ANSWERS) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) break;
    const int ready = WaitReadable(fd, left < aDISCOVERY_TCPIP_SILENCE_MS ? left : aDISCOVERY_TCPIP_SILENCE_MS);
    if (ready <= 0) break;
    uint8_t record[aDISCOVERY_TCPIP_RECORD_SIZE];
    sockaddr_in source{};
    socklen_t sourceLength = sizeof(source);
    // MSG_TRUNC: the datagram's real length, so a longer one is recognised and not read as a record.
    const ssize_t got = recvfrom(fd, record, sizeof(record), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    if (got != aDISCOVERY_TCPIP_RECORD_SIZE || sourceLength < sizeof(source) || source.sin_family != AF_INET) {
      continue;  // not an answer: ignored, and not counted as one
    }
    linkSpec spec;
    if (aDiscovery_SpecFromTCPIPAnswer(record, sizeof(record), source.sin_addr.s_addr, &spec) != aErrNone) continue;
    ++taken;
    if (!aDiscovery_Report(tally, &spec)) break;
  }
}

// One search at a time in this process. The devices answer to the answer port of the question's
// source address, and a unicast datagram to a port that several sockets share (address reuse) is
// given to one of them only: two threads searching at once would take each other's answers, and a
// device would go unfound. Other programs' searches are not kept apart by this.
std::mutex g_scanLock;

}  // namespace

void aDiscovery_ScanTCPIP(aDiscoveryTally* tally) {
  // A search ends within aDISCOVERY_TCPIP_MAX_TIME_MS, so a thread waits here at most that long for
  // each search ahead of it.
  std::lock_guard<std::mutex> lock(g_scanLock);
  // The answer socket comes first, so that no early answer finds the port closed.
  const int answers = OpenAnswerSocket();
  const int asked = AskEverywhere();
  if (answers >= 0 && asked > 0) TakeAnswers(answers, tally);
  if (answers >= 0) close(answers);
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
