// linkshare: puts one device behind a link-sharing server so that other processes reach it, and a
// client mode that sends echo requests through such a server and checks every reply.
//
//   linkshare serve --tcp ADDRESS:PORT | --usb SERIAL
//       connects to the device, prints "serving 127.0.0.1:PORT module A model M" and serves until
//       SIGTERM or SIGINT, holding the device's lock (devlib/common/aDeviceLock.h) all along: a
//       device whose lock another process holds is not served ("device [SERIAL] is held by
//       process N (ROLE)" for a USB device).
//   linkshare echo --server ADDRESS:PORT [--requests N] [--id K]
//       sends N echo requests (default 1000) one after another, each carrying K and its sequence
//       number, and prints "requests N replies R lost L misrouted M rate X/s p50 A p90 B p99 C
//       max D us". Exit 0 only when every reply came back, in order and unchanged.
//   linkshare find [--interface ADDRESS]
//       searches for link-sharing servers (loopback multicast, or beacons on the interface with that
//       IPv4 address) and prints "found SERIAL model M at ADDRESS:PORT" for each. Exit 0 when at
//       least one answered, 1 when none did.
// Usage errors exit with 2, failures with 1.
#include <arpa/inet.h>
#include <signal.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devlib/common/aDeviceLock.h"
#include "devlib/common/aDiscovery.h"
#include "devlib/common/aError.h"
#include "devlib/common/aLink.h"
#include "devlib/common/aPacket.h"
#include "devlib/common/aServer.h"

namespace {

constexpr uint8_t kEchoCommand = 23;
constexpr uint64_t kReplyWaitMs = 3000;
// Lost requests told one by one on standard error; the count says the rest.
constexpr uint64_t kLossesTold = 5;

int usage() {
  std::fprintf(stderr,
               "usage: linkshare serve --tcp ADDRESS:PORT | --usb SERIAL\n"
               "       linkshare echo --server ADDRESS:PORT [--requests N] [--id K]\n"
               "       linkshare find [--interface ADDRESS]\n");
  return 2;
}

bool parseNumber(const char* text, int base, uint64_t limit, uint64_t* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, base);
  if (errno != 0 || *end != '\0' || parsed > limit || text[0] == '-') return false;
  *value = parsed;
  return true;
}

// "A.B.C.D:PORT" into a network-order address and a host-order port.
bool parseEndpoint(const std::string& text, uint32_t* address, uint16_t* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  struct in_addr in{};
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &in) != 1) return false;
  uint64_t value = 0;
  if (!parseNumber(text.c_str() + colon + 1, 10, 0xFFFF, &value) || value == 0) return false;
  *address = in.s_addr;
  *port = static_cast<uint16_t>(value);
  return true;
}

std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  struct in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

int serve(int argc, char** argv) {
  uint32_t address = 0;
  uint16_t port = 0;
  uint64_t serial = 0;
  bool tcp = false;
  bool usb = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--tcp" && i + 1 < argc && parseEndpoint(argv[i + 1], &address, &port)) {
      tcp = true;
      ++i;
    } else if (option == "--usb" && i + 1 < argc && parseNumber(argv[i + 1], 16, 0xFFFFFFFFu, &serial) &&
               serial != 0) {
      usb = true;
      ++i;
    } else {
      return usage();
    }
  }
  if (tcp == usb) return usage();
  // The signals are taken by sigwait below; blocked before any thread exists, so all inherit it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  uint16_t serverPort = 0;
  uint32_t interface = 0;
  uint32_t client = 0;
  if (usb) {
    client = aLink_CreateServer(static_cast<uint32_t>(serial), &serverPort, &interface, 1);
  } else {
    const uint32_t device = aLink_CreateTCPIP(address, port);
    if (device != 0) client = aLink_ShareLink(device, &serverPort, &interface, 1);
  }
  if (client == 0) {
    // A device another process holds is never opened: say which process, when it can be told.
    char name[aDEVICELOCK_NAME_SIZE];
    aDeviceLockHolder holder{};
    if (usb && aDeviceLock_SerialName(static_cast<uint32_t>(serial), name, sizeof name) == aErrNone &&
        aDeviceLock_Test(nullptr, name, &holder) == aErrBusy) {
      std::fprintf(stderr, "linkshare: device [%08X] is held by process %d (%s)\n", static_cast<unsigned>(serial),
                   static_cast<int>(holder.pid), holder.role[0] != '\0' ? holder.role : "unknown");
      return 1;
    }
    std::fprintf(stderr, "linkshare: could not connect to the device and serve it\n");
    return 1;
  }
  uint8_t module = 0;
  uint8_t model = 0;
  if (_aLink_GetModuleAddress(client, &module) != aErrNone || _aLink_GetModel(client, module, &model) != aErrNone) {
    std::fprintf(stderr, "linkshare: the device does not answer through the server\n");
    aLink_Destroy(&client);
    return 1;
  }
  std::printf("serving %s:%u module %u model %u\n", dotted(interface).c_str(), unsigned{serverPort}, unsigned{module},
              unsigned{model});
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  aLink_Destroy(&client);
  return 0;
}

struct EchoResult {
  uint64_t replies = 0, lost = 0, misrouted = 0;
  std::vector<double> latenciesUs;
  double seconds = 0;
};

double percentile(std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * double(sorted.size())));
  return sorted[index];
}

int echo(int argc, char** argv) {
  uint32_t address = 0;
  uint16_t port = 0;
  uint64_t requests = 1000;
  uint64_t id = 0;
  bool haveServer = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (option == "--server" && value != nullptr && parseEndpoint(value, &address, &port)) {
      haveServer = true;
    } else if (option == "--requests" && parseNumber(value, 10, 0xFFFFFF, &requests)) {
    } else if (option == "--id" && parseNumber(value, 10, 255, &id)) {
    } else {
      return usage();
    }
    ++i;
  }
  if (!haveServer) return usage();
  uint32_t link = aLink_CreateClient(address, port, 0);
  if (link == 0) {
    std::fprintf(stderr, "linkshare: no link-sharing server at %s:%u\n", dotted(address).c_str(), unsigned{port});
    return 1;
  }
  uint8_t module = 0;
  if (_aLink_GetModuleAddress(link, &module) != aErrNone) {
    std::fprintf(stderr, "linkshare: the device does not answer through the server\n");
    aLink_Destroy(&link);
    return 1;
  }
  EchoResult result;
  result.latenciesUs.reserve(requests);
  const auto begin = std::chrono::steady_clock::now();
  for (uint64_t n = 0; n < requests; ++n) {
    const uint8_t data[5] = {kEchoCommand, static_cast<uint8_t>(id), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    aPacket* request = aPacket_CreateWithData(module, sizeof data, data);
    const auto sent = std::chrono::steady_clock::now();
    const aErr put = request == nullptr ? aErrMemory : aLink_PutPacket(link, request);
    aPacket_Destroy(&request);
    aPacket* reply = put == aErrNone ? aLink_AwaitPacket(link, kReplyWaitMs) : nullptr;
    if (reply == nullptr) {
      // Which request, and how it was lost, for whoever has to find out why.
      if (++result.lost <= kLossesTold) {
        if (put != aErrNone) {
          std::fprintf(stderr, "linkshare: request %llu not sent [%d, %s]\n", static_cast<unsigned long long>(n),
                       static_cast<int>(put), aError_GetErrorText(put));
        } else {
          std::fprintf(stderr, "linkshare: request %llu got no reply within %llu ms (link status %u)\n",
                       static_cast<unsigned long long>(n), static_cast<unsigned long long>(kReplyWaitMs),
                       static_cast<unsigned>(aLink_GetStatus(link)));
        }
      }
      continue;
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - sent;
    ++result.replies;
    if (reply->address != module || reply->dataSize != sizeof data || std::memcmp(reply->data, data, sizeof data) != 0) {
      ++result.misrouted;
    } else {
      result.latenciesUs.push_back(took.count());
    }
    aPacket_Destroy(&reply);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  aLink_Destroy(&link);
  std::sort(result.latenciesUs.begin(), result.latenciesUs.end());
  std::printf("requests %llu replies %llu lost %llu misrouted %llu rate %.0f/s p50 %.0f p90 %.0f p99 %.0f max %.0f us\n",
              static_cast<unsigned long long>(requests), static_cast<unsigned long long>(result.replies),
              static_cast<unsigned long long>(result.lost), static_cast<unsigned long long>(result.misrouted),
              result.seconds > 0 ? double(requests) / result.seconds : 0.0, percentile(result.latenciesUs, 0.5),
              percentile(result.latenciesUs, 0.9), percentile(result.latenciesUs, 0.99),
              result.latenciesUs.empty() ? 0.0 : result.latenciesUs.back());
  return result.lost == 0 && result.misrouted == 0 && result.replies == requests ? 0 : 1;
}

bool printServer(const linkSpec* spec, bool* found, void*) {
  std::printf("found %08X model %u at %s:%u\n", spec->serialNumber, unsigned(spec->model),
              dotted(spec->t.ip.ipAddress).c_str(), unsigned(spec->t.ip.ipPort & 0xFFFF));
  *found = true;
  return true;
}

int find(int argc, char** argv) {
  uint32_t interface = htonl(INADDR_LOOPBACK);
  for (int i = 2; i < argc; ++i) {
    struct in_addr in{};
    if (std::string(argv[i]) == "--interface" && i + 1 < argc && inet_pton(AF_INET, argv[i + 1], &in) == 1) {
      interface = in.s_addr;
      ++i;
    } else {
      return usage();
    }
  }
  const uint8_t found = aDiscovery_Enumerate_VelnetModules(printServer, nullptr, interface);
  std::fflush(stdout);
  if (found == 0) std::fprintf(stderr, "linkshare: no link-sharing server answered\n");
  return found > 0 ? 0 : 1;
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// ZeroMQ moves messages between its threads through its own lock-free pipes and eventfd signals
// inside the uninstrumented libzmq, which the sanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\n"
         "race:libzmq.so.5\n"
         // CZMQ hands frames and its interface text between its actors' threads the same way
         // (a beacon sends frames another thread made, reads the interface text while it is
         // configured and answers through ZeroMQ); what CZMQ itself reads and writes is left out.
         "called_from_lib:libczmq.so.4\n";
}
#endif

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "serve") return serve(argc, argv);
  if (mode == "echo") return echo(argc, argv);
  if (mode == "find") return find(argc, argv);
  return usage();
}
