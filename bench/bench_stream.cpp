// Stream samples per second from the vdev program through the stream path of a Link over TCP
// loopback: the device sends bursts of 32-bit samples of one entity option; each sample passes the
// stream filter on the link's input thread, the lock-free queue and a callback on the worker.
// An iteration enables the stream for a fixed count of samples and waits until every one was
// either called back or dropped (a full queue), then disables it. Counters: samples/s handled,
// and the share dropped.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "devlib/Link.h"
#include "devlib/common/aLinkTarget.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace {

using Halvorix::Corvantis::Link;

constexpr uint32_t kSamplesPerIteration = 20000;

struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t calls = 0;

  static uint8_t Callback(const aPacket*, void* user) {
    auto* counter = static_cast<Counter*>(user);
    std::lock_guard<std::mutex> lock(counter->mutex);
    ++counter->calls;
    counter->changed.notify_all();
    return 0;
  }
};

void BM_StreamSamplesOverTcp(benchmark::State& state) {
  const std::string burst = std::to_string(state.range(0));
  vdevtest::VdevProcess device({"--tcp", "127.0.0.1:0", "--entity", "18:1:6:u32:A1B2C3D4", "--stream-ms", "1",
                                "--stream-burst", burst, "--stream-count", std::to_string(kSamplesPerIteration)});
  if (!device.started()) {
    state.SkipWithError("vdev did not start");
    return;
  }
  linkSpec spec{};
  spec.type = TCPIP;
  spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
  spec.t.ip.ipPort = device.Port();
  Link link(spec, "bench");
  VelnetConfig config{};
  link.setConfig(config);
  if (link.connect() != aErrNone) {
    state.SkipWithError("no link");
    return;
  }
  Counter counter;
  uint64_t handled = 0, dropped = 0;
  for (auto _ : state) {
    const uint64_t callsBefore = counter.calls;
    const uint64_t droppedBefore = link.droppedStreamCallbacks();
    if (link.registerStreamCallback(6, 18, 6, 1, true, Counter::Callback, &counter) != aErrNone) {
      state.SkipWithError("enable failed");
      break;
    }
    std::unique_lock<std::mutex> lock(counter.mutex);
    const bool done = counter.changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return counter.calls - callsBefore + (link.droppedStreamCallbacks() - droppedBefore) >= kSamplesPerIteration;
    });
    lock.unlock();
    if (!done) {
      state.SkipWithError("samples did not all arrive within 30 s");
      break;
    }
    handled += kSamplesPerIteration;
    dropped += link.droppedStreamCallbacks() - droppedBefore;
    link.registerStreamCallback(6, 18, 6, 1, false, nullptr, nullptr);
  }
  state.SetItemsProcessed(static_cast<int64_t>(handled));
  state.counters["dropped_share"] = handled == 0 ? 0.0 : static_cast<double>(dropped) / static_cast<double>(handled);
  link.disconnect();
  device.Stop();
}
BENCHMARK(BM_StreamSamplesOverTcp)->Arg(20)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
