// The link engine against the virtual device program over TCP loopback (and a pseudo-terminal for
// the idle cost):
//   - request/reply round trips through a link, against a bare socket ping-pong of the same bytes;
//   - synchronisations (aLink_Sync) one after another, each answered by the device;
//   - packets per second one way, pooled and one per write;
//   - processor time an open, idle link uses over 10 s.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchDevice.h"
#include "devlib/common/aLink.h"

namespace {

using benchsupport::VdevDevice;

struct PacketDeleter {
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

const uint8_t kModelQuery[] = {0x03, 0x48, 0x20};

uint8_t IsModelAnswer(const aPacket* packet, const void*) {
  return packet->dataSize == 4 && packet->data[0] == 3 ? 1 : 0;
}

uint32_t OpenTcpLink(const VdevDevice& device) {
  return aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), device.port());
}

void BM_LinkRoundTrip(benchmark::State& state) {
  VdevDevice device({"--tcp", "127.0.0.1:0"});
  uint32_t link = OpenTcpLink(device);
  if (link == 0) {
    state.SkipWithError("no link to the device");
    return;
  }
  PacketPtr query(aPacket_CreateWithData(6, sizeof kModelQuery, kModelQuery));
  for (auto _ : state) {
    aLink_PutPacket(link, query.get());
    PacketPtr answer(aLink_AwaitFirst(link, IsModelAnswer, nullptr, 1000));
    if (answer == nullptr) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  aLink_Destroy(&link);
}
BENCHMARK(BM_LinkRoundTrip)->UseRealTime();

// aLink_Sync over and over; each completes on the device's answer and discards the surplus.
void BM_LinkSync(benchmark::State& state) {
  const bool serial = state.range(0) != 0;
  VdevDevice device(serial ? std::vector<std::string>{"--pty"} : std::vector<std::string>{"--tcp", "127.0.0.1:0"});
  uint32_t link = serial ? aLink_CreateSerial(0x40F5849A, device.path().c_str(), 115200) : OpenTcpLink(device);
  if (link == 0) {
    state.SkipWithError("no link to the device");
    return;
  }
  for (auto _ : state) {
    if (aLink_Sync(link) != aErrNone) {
      state.SkipWithError("synchronisation not answered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  aLink_Destroy(&link);
}
BENCHMARK(BM_LinkSync)->Arg(0)->Arg(1)->ArgName("serial")->UseRealTime()->Unit(benchmark::kMillisecond);

// The same request and reply over a plain blocking socket, no threads or queues in between.
void BM_SocketPingPong(benchmark::State& state) {
  VdevDevice device({"--tcp", "127.0.0.1:0"});
  benchsupport::SocketPingPong(state, device.port(), {0x06, 0x03, 0x03, 0x48, 0x20}, 6);
}
BENCHMARK(BM_SocketPingPong)->UseRealTime();

// Batches of 500 packets of 28 data bytes the device takes without answering, then one query whose
// answer shows that the whole batch went through.
void BM_LinkOneWay(benchmark::State& state) {
  const bool pooled = state.range(0) != 0;
  VdevDevice device({"--tcp", "127.0.0.1:0"});
  uint32_t link = OpenTcpLink(device);
  if (link == 0) {
    state.SkipWithError("no link to the device");
    return;
  }
  aLink_EnablePooledPackets(link, pooled ? 1 : 0);
  // Below the queue bound of 1000 packets, which a put beyond it empties whole.
  constexpr int kBatch = 500;
  uint8_t data[28] = {0x5A};
  PacketPtr bulk(aPacket_CreateWithData(0x0C, sizeof data, data));
  PacketPtr query(aPacket_CreateWithData(6, sizeof kModelQuery, kModelQuery));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) aLink_PutPacket(link, bulk.get());
    aLink_PutPacket(link, query.get());
    PacketPtr answer(aLink_AwaitFirst(link, IsModelAnswer, nullptr, 10000));
    if (answer == nullptr) {
      state.SkipWithError("no answer after the batch");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * 30);
  aLink_Destroy(&link);
}
BENCHMARK(BM_LinkOneWay)->Arg(0)->Arg(1)->ArgName("pooled")->UseRealTime();

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Processor time of this process (the link's two threads; the caller sleeps) while one open link
// has nothing to do, as a percentage of one core.
void BM_IdleLinkCpu(benchmark::State& state) {
  const bool serial = state.range(0) != 0;
  VdevDevice device(serial ? std::vector<std::string>{"--pty"} : std::vector<std::string>{"--tcp", "127.0.0.1:0"});
  uint32_t link = serial ? aLink_CreateSerial(0x40F5849A, device.path().c_str(), 115200) : OpenTcpLink(device);
  if (link == 0) {
    state.SkipWithError("no link to the device");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the start's traffic
  double percent = 0;
  for (auto _ : state) {
    const double before = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    percent = 100.0 * (ProcessCpuSeconds() - before) / wall;
  }
  state.counters["cpu_percent"] = percent;
  aLink_Destroy(&link);
}
BENCHMARK(BM_IdleLinkCpu)->Arg(0)->Arg(1)->ArgName("serial")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
