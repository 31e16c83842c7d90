// The object layer against the virtual device:
//   - entity get round trips (SystemClass::getModel) over TCP loopback to the vdev program and over
//     an emulated USB device (usbsim, in this process), against a bare socket ping-pong of the same
//     request and reply with the vdev program;
//   - byte-payload throughput: a 1000-byte name set (42 packets streamed, one acknowledgement)
//     against raw 26-byte packets each acknowledged before the next goes (the echo command).
// The program runs under the umockdev preload library; main re-executes it with the library.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/BenchDevice.h"
#include "devlib/Module.h"
#include "devlib/SystemClass.h"
#include "devlib/common/aStreamUSB.h"
#include "tools/usbsim/UsbSimulator.h"
#include "tools/usbsim/VirtualDeviceBackend.h"

namespace {

using benchsupport::VdevDevice;

using Halvorix::Corvantis::Module;
using Halvorix::Corvantis::SystemClass;

constexpr uint32_t kUsbSerial = 0x40F5849A;
usbsim::UsbSimulator* gSimulator = nullptr;

VelnetConfig Unshared() {
  VelnetConfig config;
  config.enabled = false;
  config.fallback = false;
  return config;
}

linkSpec TcpSpec(uint16_t port) {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
  spec.t.ip.ipPort = port;
  return spec;
}

linkSpec UsbSpec() {
  linkSpec spec{};
  spec.type = USB;
  spec.serialNumber = kUsbSerial;
  return spec;
}

bool Connect(Module& module, const linkSpec& spec, benchmark::State& state) {
  if (module.setConfig(Unshared()) != aErrNone || module.connectFromSpec(spec) != aErrNone) {
    state.SkipWithError("no connection to the device");
    return false;
  }
  return true;
}

void EntityGets(benchmark::State& state, const linkSpec& spec) {
  Module module(6, 0);
  if (!Connect(module, spec, state)) return;
  SystemClass system;
  system.init(&module, 0);
  for (auto _ : state) {
    uint8_t model = 0;
    if (system.getModel(&model) != aErrNone) {
      state.SkipWithError("get failed");
      break;
    }
    benchmark::DoNotOptimize(model);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EntityGetTcp(benchmark::State& state) {
  VdevDevice device({"--tcp", "127.0.0.1:0"});
  EntityGets(state, TcpSpec(device.port()));
}
BENCHMARK(BM_EntityGetTcp)->UseRealTime();

void BM_EntityGetUsb(benchmark::State& state) {
  if (gSimulator == nullptr) {
    state.SkipWithError("no USB simulator");
    return;
  }
  EntityGets(state, UsbSpec());
}
BENCHMARK(BM_EntityGetUsb)->UseRealTime();

// The same request (system entity, get of option 8) and reply over a plain blocking socket, no
// link threads, queues or entity objects in between.
void BM_SocketPingPong(benchmark::State& state) {
  VdevDevice device({"--tcp", "127.0.0.1:0"});
  benchsupport::SocketPingPong(state, device.port(), {0x06, 0x03, 0x03, 0x48, 0x20}, 6);
}
BENCHMARK(BM_SocketPingPong)->UseRealTime();

// A 1000-byte name set: 42 packets streamed, then the one acknowledgement.
void BM_BytePayloadSet1000(benchmark::State& state) {
  VdevDevice device({"--tcp", "127.0.0.1:0"});
  Module module(6, 0);
  if (!Connect(module, TcpSpec(device.port()), state)) return;
  SystemClass system;
  system.init(&module, 0);
  std::vector<uint8_t> name(1000);
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<uint8_t>('a' + i % 26);
  for (auto _ : state) {
    if (system.setName(name.data(), name.size()) != aErrNone) {
      state.SkipWithError("set failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(name.size()));
}
BENCHMARK(BM_BytePayloadSet1000)->UseRealTime();

// Raw packets of 26 payload bytes, each answered (echoed) before the next goes.
void BM_RawAcknowledged26(benchmark::State& state) {
  VdevDevice device({"--tcp", "127.0.0.1:0"});
  Module module(6, 0);
  if (!Connect(module, TcpSpec(device.port()), state)) return;
  uint8_t data[26];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    if (module.debug(data, sizeof data) != aErrNone) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof data));
}
BENCHMARK(BM_RawAcknowledged26)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  usbsim::EnsurePreloaded(argv);
  benchmark::Initialize(&argc, argv);
  {
    // The emulated device exists before libusb is first used in this process.
    std::unique_ptr<usbsim::UsbSimulator> simulator;
    try {
      simulator = std::make_unique<usbsim::UsbSimulator>();
      vdev::DeviceConfig config;
      config.serial = kUsbSerial;
      usbsim::DeviceSpec spec;
      spec.serial = kUsbSerial;
      spec.backend = std::make_shared<usbsim::VirtualDeviceBackend>(config);
      simulator->AddDevice(spec);
      gSimulator = simulator.get();
    } catch (const std::exception&) {
      simulator.reset();
    }
    benchmark::RunSpecifiedBenchmarks();
    Corvantis_libusb_exit();
    gSimulator = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
