// usbsim: runs a command with emulated USB devices of the instrument family attached. Each --device is a
// simulated device (vdev) behind the vendor interface of a device that libusb enumerates and opens as if
// it were plugged in; the command runs under the umockdev preload library and sees only these devices.
// Without a command the devices stay attached until SIGINT or SIGTERM, and the environment a process
// needs to reach them is printed. See README.md.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/usbsim/Descriptors.h"
#include "tools/usbsim/DeviceOption.h"
#include "tools/usbsim/HidSdpDevice.h"
#include "tools/usbsim/UsbSimulator.h"
#include "tools/usbsim/VirtualDeviceBackend.h"

extern char** environ;

namespace {

const char kUsage[] =
    "Usage: usbsim [--verbose] --device SPEC [--device SPEC ...] [-- COMMAND [ARG ...]]\n"
    "Runs COMMAND with emulated USB devices attached and exits with its status. Without a command the\n"
    "devices stay attached until SIGINT or SIGTERM; the environment that reaches them is printed.\n"
    "  --device SPEC   one device; SPEC is key=value pairs joined by commas:\n"
    "                    serial=HEX        serial number (required), e.g. serial=40F5849A\n"
    "                    serial-text=TEXT  serial string, when it is not to be the serial number\n"
    "                    model=N           model number (default 4)\n"
    "                    module=N          module address, even (default 6)\n"
    "                    heartbeat-ms=N    heartbeat period (default 0: none)\n"
    "                    pid=HEX vid=HEX   USB product id (default: the model) and vendor id\n"
    "                    packet=N          bulk packet size: 512 (high speed, default) or 8..64\n"
    "                  and the device's keys of vdev (its README): router, version, build, name,\n"
    "                  features, hardware, name-capacity, i2c-device, bus-module, slot, factory, entity,\n"
    "                  load-base, block-size, upgrade-uei, pooled, restart-ms, image-dump, events,\n"
    "                  bus-module-option (each repeatable one as often as wanted),\n"
    "                  fault=NAME[=VALUE][@N[..[M]]][+NAME...]\n"
    "                  A device that restarts (loader start, reboot) is unplugged and plugged back.\n"
    "  --hid-sdp SPEC  an i.MX boot ROM in serial download mode on USB HID (1FC9:0130, /dev/hidraw0); SPEC\n"
    "                  is key=value pairs joined by commas: otp=LOW:HIGH (the fingerprint words),\n"
    "                  reject-write=1, dump-dir=DIR (the loaded images, <ADDRESS>.bin, at the end),\n"
    "                  pid=HEX (another product id: a HID device that is not the boot ROM)\n"
    "  --liveloader SPEC  a --device that is plugged in when the boot ROM of --hid-sdp jumps to the\n"
    "                  code it loaded (the loader that then runs)\n"
    "  --verbose       log every USB request to standard error\n"
    "SIGUSR1 cuts the power of every --device (it restarts as after a crash); SIGUSR2 cuts their links (each is\n"
    "unplugged and plugged back at once, running on).\n";

struct Arguments {
  bool verbose = false;
  std::vector<usbsim::DeviceOption> devices;
  std::vector<std::string> command;
  bool hidSdp = false;
  sdpsim::SdpConfig hidConfig;
  std::string hidDumpDir;
  uint16_t hidProductId = usbsim::HidSdpDevice::kBootRomProductId;
  std::vector<usbsim::DeviceOption> liveloader;  // at most one
};

bool _parse_hid_sdp(const std::string& spec, Arguments& args) {
  size_t start = 0;
  while (start <= spec.size()) {
    const size_t end = std::min(spec.find(',', start), spec.size());
    const std::string item = spec.substr(start, end - start);
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "otp") {
      const size_t colon = value.find(':');
      if (colon == std::string::npos) return false;
      args.hidConfig.otpLow = static_cast<uint32_t>(std::strtoul(value.substr(0, colon).c_str(), nullptr, 16));
      args.hidConfig.otpHigh = static_cast<uint32_t>(std::strtoul(value.substr(colon + 1).c_str(), nullptr, 16));
    } else if (key == "pid") {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(value.c_str(), &end, 16);
      if (value.empty() || value.size() > 4 || *end != '\0' || !std::isxdigit(static_cast<unsigned char>(value[0])))
        return false;
      args.hidProductId = static_cast<uint16_t>(pid);
    } else if (key == "reject-write") {
      args.hidConfig.rejectWrite = value == "1";
    } else if (key == "dump-dir") {
      args.hidDumpDir = value;
    } else if (!item.empty()) {
      return false;
    }
    start = end + 1;
  }
  args.hidSdp = true;
  return true;
}

bool _parse(int argc, char** argv, Arguments& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      args.command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--verbose") {
      args.verbose = true;
    } else if (arg == "--device" && i + 1 < argc) {
      usbsim::DeviceOption option;
      std::string error;
      if (!usbsim::ParseDeviceOption(argv[++i], option, error)) {
        std::fprintf(stderr, "usbsim: --device %s: %s\n", argv[i], error.c_str());
        return false;
      }
      args.devices.push_back(option);
    } else if (arg == "--hid-sdp" && i + 1 < argc) {
      if (!_parse_hid_sdp(argv[++i], args)) {
        std::fprintf(stderr, "usbsim: --hid-sdp %s: keys are otp, pid, reject-write and dump-dir\n", argv[i]);
        return false;
      }
    } else if (arg == "--liveloader" && i + 1 < argc && args.liveloader.empty()) {
      usbsim::DeviceOption option;
      std::string error;
      // A recovery loader runs its boot loader from the start, unless its keys say otherwise.
      const std::string spec = std::string("start-in-loader=1,") + argv[++i];
      if (!usbsim::ParseDeviceOption(spec, option, error)) {
        std::fprintf(stderr, "usbsim: --liveloader %s: %s\n", argv[i], error.c_str());
        return false;
      }
      args.liveloader.push_back(option);
    } else {
      std::fprintf(stderr, "usbsim: unexpected argument \"%s\"\n", arg.c_str());
      return false;
    }
  }
  if (!args.liveloader.empty() && !args.hidSdp) {
    std::fprintf(stderr, "usbsim: --liveloader needs --hid-sdp\n");
    return false;
  }
  if (args.devices.empty() && !args.hidSdp) {
    std::fprintf(stderr, "usbsim: at least one --device (or --hid-sdp) is needed\n");
    return false;
  }
  return true;
}

// This environment with the testbed's entries in place of any of the same name.
std::vector<std::string> _child_environment(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    entries[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : overrides) entries[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  for (auto& [name, entry] : entries) out.push_back(entry);
  return out;
}

std::vector<char*> _pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// SIGUSR1 cuts the power of every emulated device, SIGUSR2 their links (README.md).
using ControlSignal = std::function<void(int signal)>;

int _serve(const Arguments& args, usbsim::UsbSimulator& simulator, const sigset_t& original, const sigset_t& handled,
           const ControlSignal& control) {
  if (args.command.empty()) {
    for (const auto& entry : simulator.ChildEnvironment()) std::printf("%s\n", entry.c_str());
    std::fflush(stdout);
    for (;;) {
      int signal = 0;
      sigwait(&handled, &signal);
      if (signal == SIGUSR1 || signal == SIGUSR2) {
        control(signal);
      } else if (signal != SIGCHLD) {
        return 0;
      }
    }
  }

  std::vector<std::string> env = _child_environment(simulator.ChildEnvironment());
  std::vector<std::string> command = args.command;
  std::vector<char*> envp = _pointers(env);
  std::vector<char*> argv = _pointers(command);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &original);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, argv[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    std::fprintf(stderr, "usbsim: cannot run %s: %s\n", argv[0], std::strerror(spawned));
    return 127;
  }
  for (;;) {
    int signal = 0;
    sigwait(&handled, &signal);
    if (signal == SIGUSR1 || signal == SIGUSR2) {
      control(signal);
      continue;
    }
    if (signal != SIGCHLD) {
      kill(child, signal);  // the command decides how to end; its status is ours
      continue;
    }
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
  }
}

int _run(const Arguments& args, const sigset_t& original, const sigset_t& handled) {
  usbsim::UsbSimulator::Options options;
  options.verbose = args.verbose;
  std::vector<std::shared_ptr<usbsim::VirtualDeviceBackend>> backends;
  int status = 0;
  {
    usbsim::UsbSimulator simulator(options);
    for (const auto& device : args.devices) {
      usbsim::DeviceSpec spec = device.usb;
      backends.push_back(std::make_shared<usbsim::VirtualDeviceBackend>(device.device));
      spec.backend = backends.back();
      const std::string node = simulator.AddDevice(spec);
      if (args.verbose) {
        std::fprintf(stderr, "usbsim: %s at %s\n", usbsim::SerialText(spec.serial).c_str(), node.c_str());
      }
    }
    // The liveloader is plugged in by a thread of its own: the jump is seen on umockdev's worker thread,
    // which must not wait for the testbed.
    usbsim::HidSdpDevice* hid = nullptr;
    std::mutex jumpMu;
    std::condition_variable jumpCv;
    bool jumped = false, stopping = false;  // guarded by jumpMu
    std::thread plugger;
    if (args.hidSdp) {
      hid = &simulator.AddHidSdp(args.hidConfig, args.hidProductId);
      if (!args.liveloader.empty()) {
        hid->SetOnJump([&] {
          std::lock_guard<std::mutex> lock(jumpMu);
          jumped = true;
          jumpCv.notify_all();
        });
        plugger = std::thread([&] {
          std::unique_lock<std::mutex> lock(jumpMu);
          jumpCv.wait(lock, [&] { return jumped || stopping; });
          if (stopping) return;
          lock.unlock();
          usbsim::DeviceSpec spec = args.liveloader[0].usb;
          backends.push_back(std::make_shared<usbsim::VirtualDeviceBackend>(args.liveloader[0].device));
          spec.backend = backends.back();
          simulator.AddDevice(spec);
        });
      }
    }
    std::vector<std::pair<uint32_t, std::shared_ptr<usbsim::VirtualDeviceBackend>>> attached;
    for (size_t i = 0; i < args.devices.size(); ++i) attached.emplace_back(args.devices[i].usb.serial, backends[i]);
    auto control = [&](int signal) {
      for (const auto& [serial, backend] : attached) {
        if (signal == SIGUSR1) {
          // It leaves the bus and comes back as any restarting device does.
          backend->Device().PowerCycle();
          simulator.Poke();
        } else {
          // Off the bus and straight back, still running: the host loses its handle and finds it again.
          backend->Device().CutLink();
          simulator.Replug(serial);
        }
      }
    };
    status = _serve(args, simulator, original, handled, control);
    if (plugger.joinable()) {
      {
        std::lock_guard<std::mutex> lock(jumpMu);
        stopping = true;
        jumpCv.notify_all();
      }
      plugger.join();
    }
    if (hid != nullptr) {
      std::fprintf(stderr, "%s\n", hid->StatsLine().c_str());
      for (const sdpsim::LoadedImage& image : hid->Images()) {
        if (args.hidDumpDir.empty()) break;
        char path[4200];
        std::snprintf(path, sizeof path, "%s/%08X.bin", args.hidDumpDir.c_str(), image.address);
        if (FILE* f = std::fopen(path, "wb")) {
          std::fwrite(image.bytes.data(), 1, image.bytes.size(), f);
          std::fclose(f);
        }
      }
    }
  }
  // What the devices' boot loaders received, for those with an image dump (written at each reboot too).
  for (const auto& backend : backends) {
    if (!backend->Device().WriteImageDumps()) {
      std::fprintf(stderr, "usbsim: an image dump could not be written\n");
      if (status == 0) status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!_parse(argc, argv, args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The uevents that tell hosts a device left or came back are built from the testbed's sysfs, which
  // only a process under the preload library sees; without it every "remove" and "add" is lost and a
  // host's libusb keeps listing a device that left and never lists it again when it is back.
  usbsim::EnsurePreloaded(argv);
  // The signals are taken with sigwait in this thread; every thread started from here on (the testbed's
  // worker, the tick thread) inherits the mask, so none of them is interrupted.
  sigset_t handled;
  sigset_t original;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGUSR1);
  sigaddset(&handled, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &handled, &original);
  try {
    return _run(args, original, handled);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
