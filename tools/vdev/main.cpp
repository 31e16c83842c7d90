// vdev: plays one device on a link so the host side can be tested against real bytes. See README.md.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tools/simpty/SimPty.h"
#include "tools/vdev/DeviceOptions.h"
#include "tools/vdev/DiscoveryResponder.h"
#include "tools/vdev/PtyTransport.h"
#include "tools/vdev/TcpTransport.h"
#include "tools/vdev/VirtualDevice.h"

namespace {

// Printed whole after every usage error (to stderr, below the message) and alone on --help (to
// stdout), so it must name the same options the tables below accept.
const char kUsage[] =
    "Usage: vdev (--tcp ADDRESS:PORT | --pty) [options]\n"
    "Plays one device on a link, for testing hosts.\n"
    "  --tcp ADDRESS:PORT   listen on an IPv4 address (PORT 0 picks a free one); one host at a time\n"
    "  --pty                serve a pseudo-terminal; its slave path is printed\n"
    "  --model N            model number answered to the model query (default 4)\n"
    "  --serial HEX         serial number, hexadecimal (default 40F5849A)\n"
    "  --module N           module address, even and non-zero (default 6)\n"
    "  --heartbeat-ms N     heartbeat period in milliseconds, 0 for none (default 0)\n"
    "  --discovery          with --tcp: answer network discovery questions (group 232.2.2.2, UDP port 9888)\n"
    "  --discovery-fault F  answer them wrongly: short, long, flood=N, flood=N,every=MS (either with ,distinct)\n"
    "                       or silent=N (implies --discovery)\n"
    "  --router N           router address, system option 2 (default 0)\n"
    "  --version V          firmware version, system option 7: a hexadecimal word or MAJOR.MINOR.PATCH\n"
    "                       (default 2.11.3, the word 2B000003)\n"
    "  --build N            firmware build, system option 43 and module information (default 1234)\n"
    "  --name TEXT          name, system option 32 (default vdev)\n"
    "  --features HEX       protocol features, system option 45 (default 0)\n"
    "  --hardware HEX       hardware version, system option 40 (default 0)\n"
    "  --name-capacity N    largest name a set accepts, in bytes (default 4096)\n"
    "  --i2c-device ADDR[:HEXBYTES]          a device on the I2C bus, with memory (repeatable)\n"
    "  --bus-module ADDR:SERIAL[:MODEL[:NAME]]  a module behind this one on the I2C network (repeatable)\n"
    "  --slot STORE:SLOT:CAPACITY[:HEXBYTES] a store slot (repeatable)\n"
    "  --factory TYPE:HEXBYTES               a factory data block, type 0-15 (repeatable)\n"
    "  --entity CMD:INDEX:OPTION[:KIND[:VALUE]]  one more entity option (repeatable)\n"
    "  --load-base HEX      the boot loader's load base, answered to INIT (default 20000000)\n"
    "  --block-size N       the boot loader's block size, answered to PREPARE (default 256)\n"
    "  --upgrade-uei 0|1    option 10 of the upgrade entity takes data as a byte payload (default 1)\n"
    "  --pooled 0|1         protocol features announce pooled packets, bit 31 (default 0)\n"
    "  --restart-ms N       how long a restart (loader start, reboot) keeps the device away (default 250)\n"
    "  --image-dump FILE    write what the boot loader received to FILE at each reboot and at exit\n"
    "  --events FILE        append a line to FILE (or a FIFO) at each stall, restart and cut (README.md)\n"
    "  --bus-module-option ADDR:KEY=VALUE  version, build, name, restart-ms, block-size, image-dump or fault\n"
    "                       of the bus module at ADDR (repeatable)\n"
    "  --fault NAME[=VALUE][@N[..[M]]]  a fault to play (repeatable; README.md lists them)\n"
    "  --help               this text\n"
    "Prints \"listening ADDRESS:PORT\" or \"pty PATH\" once ready; stops on SIGTERM or SIGINT.\n";

// Parses a whole unsigned number in the given base (0: C prefixes) no larger than max.
bool ParseNumber(const char* text, int base, unsigned long long max, unsigned long long& value) {
  // Signs are refused here because strtoull accepts a leading '-' and negates the result, so "-1"
  // would come back as the largest unsigned value; empty text is refused before any parse.
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  // strtoull sets errno only on failure (ERANGE on overflow) and otherwise leaves it alone, so a
  // stale errno from earlier would make a good number fail.
  errno = 0;
  char* end = nullptr;
  value = strtoull(text, &end, base);
  // end != text rejects text without digits and *end == '\0' rejects trailing text: "12x" fails,
  // while "0x1F" in base 0 gives 31 and passes whenever max is at least 31.
  return errno == 0 && end != text && *end == '\0' && value <= max;
}

// Status 2 marks a usage error, apart from the 1 that main returns for failures met while running.
int UsageError(const std::string& message) {
  fprintf(stderr, "vdev: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

// Parses and checks every option first, then opens the transport, starts discovery if asked,
// announces, serves until a stop signal, writes image dumps and prints statistics; returns 0, 1 on
// a run-time failure, 2 on a usage error.
int main(int argc, char** argv) {
  // The codes start at 1 and stay below ':' and '?', so none is mistaken for the values
  // getopt_long returns for a missing argument or an unknown option.
  enum { kTcp = 1, kPty, kModel, kSerial, kModule, kHeartbeat, kHelp, kDiscovery, kDiscoveryFault, kDevice };
  static const option kOptions[] = {
      {"tcp", required_argument, nullptr, kTcp},
      {"pty", no_argument, nullptr, kPty},
      {"model", required_argument, nullptr, kModel},
      {"serial", required_argument, nullptr, kSerial},
      {"module", required_argument, nullptr, kModule},
      {"heartbeat-ms", required_argument, nullptr, kHeartbeat},
      {"help", no_argument, nullptr, kHelp},
      {"discovery", no_argument, nullptr, kDiscovery},
      {"discovery-fault", required_argument, nullptr, kDiscoveryFault},
      {nullptr, 0, nullptr, 0},
  };
  // The device's identity, contents and faults: one option per key of vdev::ApplyDeviceOption, taken by name.
  std::vector<option> options(std::begin(kOptions), std::end(kOptions) - 1);
  // Every device and loader key returns the same code, kDevice; longIndex later tells which name
  // matched.
  for (const std::string& key : vdev::DeviceOptionKeys()) {
    options.push_back({key.c_str(), required_argument, nullptr, kDevice});
  }
  for (const std::string& key : vdev::LoaderOptionKeys()) {
    options.push_back({key.c_str(), required_argument, nullptr, kDevice});
  }
  // getopt_long finds the end of the table by this all-null entry, which the copy above left out
  // so that keys could be appended.
  options.push_back({nullptr, 0, nullptr, 0});

  vdev::DeviceConfig config;
  std::unique_ptr<vdev::Transport> transport;
  // Points into transport only while it is a TcpTransport; discovery needs its address and port,
  // and --pty clears it.
  vdev::TcpTransport* tcp = nullptr;
  // Counted rather than tested for null, so that two transport options, even --tcp twice, are
  // refused after parsing.
  int transports = 0;
  bool discovery = false;
  vdev::DiscoveryFault discoveryFault;
  // opterr = 0 silences getopt's own messages; the leading ':' in the option string makes a
  // missing argument return ':' instead of '?', so the two cases get their own messages below.
  opterr = 0;
  int opt;
  int longIndex = 0;
  while ((opt = getopt_long(argc, argv, ":", options.data(), &longIndex)) != -1) {
    unsigned long long value = 0;
    switch (opt) {
      case kTcp: {
        const std::string spec = optarg;
        const size_t colon = spec.rfind(':');
        if (colon == std::string::npos || !ParseNumber(spec.c_str() + colon + 1, 10, 65535, value)) {
          return UsageError("--tcp wants ADDRESS:PORT, got \"" + spec + "\"");
        }
        // value is already bounded to 65535, so the cast to uint16_t keeps it whole.
        auto made = std::make_unique<vdev::TcpTransport>(spec.substr(0, colon), static_cast<uint16_t>(value));
        // The raw pointer is taken before the move; ownership stays with transport.
        tcp = made.get();
        transport = std::move(made);
        ++transports;
        break;
      }
      case kPty:
        // Cleared so that a later --discovery check sees no TCP transport, whatever came earlier.
        tcp = nullptr;
        transport = std::make_unique<vdev::PtyTransport>();
        ++transports;
        break;
      case kModel:
        // Base 0 takes C prefixes: "0x10" gives 16 and "010" is octal, giving 8.
        if (!ParseNumber(optarg, 0, 255, value)) return UsageError(std::string("bad --model ") + optarg);
        config.model = static_cast<uint8_t>(value);
        break;
      case kSerial: {
        const char* text = optarg;
        // The prefix is optional: "40F5849A" and "0x40F5849A" give the same serial.
        if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
        if (!ParseNumber(text, 16, UINT32_MAX, value)) return UsageError(std::string("bad --serial ") + optarg);
        config.serial = static_cast<uint32_t>(value);
        break;
      }
      case kModule:
        if (!ParseNumber(optarg, 0, 255, value)) return UsageError(std::string("bad --module ") + optarg);
        config.moduleAddress = static_cast<uint8_t>(value);
        // Checked as soon as it is set, so a bad address is reported against --module rather than
        // by the whole-config check at the end.
        if (!vdev::IsValidConfig(config)) return UsageError("the module address must be even and non-zero");
        break;
      case kHeartbeat:
        if (!ParseNumber(optarg, 10, UINT32_MAX, value)) {
          return UsageError(std::string("bad --heartbeat-ms ") + optarg);
        }
        config.heartbeatMs = static_cast<uint32_t>(value);
        break;
      case kDiscovery:
        discovery = true;
        break;
      case kDiscoveryFault: {
        std::string why;
        // why holds the reason on failure; any fault also turns discovery on.
        if (!vdev::ParseDiscoveryFault(optarg, discoveryFault, why)) return UsageError(why);
        discovery = true;
        break;
      }
      case kHelp:
        fputs(kUsage, stdout);
        return 0;
      case kDevice: {
        std::string error;
        // Every device key shares kDevice, so the matched name from options[longIndex] is passed
        // on for ApplyDeviceOption to pick the setting; any status other than kApplied stops the
        // run.
        if (vdev::ApplyDeviceOption(config, options[longIndex].name, optarg, error) != vdev::OptionStatus::kApplied) {
          return UsageError(std::string("bad --") + options[longIndex].name + ": " + error);
        }
        break;
      }
      case ':':
        // argv[optind - 1] is the word just read, as the user typed it.
        return UsageError(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        return UsageError(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // getopt_long moves non-option words to the end, so any left from optind on are stray arguments.
  if (optind < argc) return UsageError(std::string("unexpected argument ") + argv[optind]);
  // Refuses zero transports and also two, even when the second was the same option again.
  if (transports != 1) return UsageError("give exactly one of --tcp and --pty");
  // Discovery answers carry the TCP address and port, so a --pty run cannot offer it.
  if (discovery && tcp == nullptr) return UsageError("--discovery needs --tcp");
  // After every single option has passed, the finished configuration is checked as a whole.
  if (std::string error; !vdev::CheckConfig(config, error)) return UsageError(error);

  // The stop signals are read from a descriptor the transport polls beside the device's, never taken by a
  // handler: a signal that comes just before the wait begins is not missed.
  if (!simpty::CatchStopSignals("vdev")) return 1;

  // Shared by Open, the responder's Open and Serve; each failure prints it before returning 1.
  std::string error;
  if (!transport->Open(error)) {
    fprintf(stderr, "vdev: %s\n", error.c_str());
    return 1;
  }
  // The device answers discovery before it is announced, so that a host may ask as soon as it reads the line.
  std::unique_ptr<vdev::DiscoveryResponder> responder;
  if (discovery) {
    // tcp is non-null here by the check above; the identity is built after Open, from the
    // transport's own port.
    responder = std::make_unique<vdev::DiscoveryResponder>(tcp->Address(), discoveryFault);
    responder->SetIdentity({config.moduleAddress, tcp->Port(), config.serial, config.model});
    if (!responder->Open(error)) {
      fprintf(stderr, "vdev: discovery: %s\n", error.c_str());
      return 1;
    }
    // The transport gets a borrowed pointer; responder lives in main until after Serve has
    // returned.
    tcp->SetDiscoveryResponder(responder.get());
  }
  vdev::VirtualDevice device(config);
  // Printed only once the transport and the responder are open; fflush is needed because stdout
  // into a pipe is fully buffered and the reading host would otherwise wait.
  printf("%s\n", transport->Announcement().c_str());
  fflush(stdout);

  // Blocks until a stop signal arrives or serving fails; a nonzero result comes with error filled.
  int result = transport->Serve(device, simpty::StopSignalFd(), simpty::ControlSignalFd(), error);
  if (result != 0) fprintf(stderr, "vdev: %s\n", error.c_str());
  // Dumps are written even after a failed serve; a dump failure turns a success into 1 but keeps
  // an earlier nonzero result.
  if (!device.WriteImageDumps()) {
    fprintf(stderr, "vdev: an image dump could not be written\n");
    if (result == 0) result = 1;
  }

  // Statistics go to stderr, so stdout carries only the announcement line.
  fprintf(stderr, "%s\n", vdev::StatsLine(device.GetStats()).c_str());
  if (responder) {
    const vdev::DiscoveryResponder::Stats d = responder->GetStats();
    fprintf(stderr,
            "vdev: discovery questions %" PRIu64 ", other datagrams %" PRIu64 ", answers sent %" PRIu64
            ", send failures %" PRIu64 "\n",
            d.questions, d.ignored, d.answersSent, d.sendFailures);
  }
  return result;
}
