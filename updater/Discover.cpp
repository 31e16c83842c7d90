// Device discovery (-D): the devices reachable over USB or TCP/IP, each connected to read what
// discovery alone does not tell, and the modules on the I2C network behind a router device.
// Discovery only reads devices; nothing is written to the store.
#include "updater/Discover.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "app/Log.h"
#include "devlib/I2CClass.h"
#include "devlib/Link.h"
#include "devlib/SystemClass.h"
#include "devlib/common/aDefs.h"
#include "devlib/common/aDiscovery.h"
#include "devlib/common/aPacket.h"
#include "devlib/common/aThread.h"
#include "devlib/common/aUEI.h"
#include "devlib/common/aVersion.h"
#include "updater/SideBySide.h"
#include "updater/DeviceLock.h"
#include "updater/UpdaterEntity.h"

using Halvorix::Corvantis::I2CClass;
using Halvorix::Corvantis::Link;
using Halvorix::Corvantis::Module;
using Halvorix::Corvantis::SystemClass;

namespace {

using L = UpdaterDisplayInterface;

// Every discovery call of the tool searches from the loopback interface.
constexpr uint32_t kDiscoveryInterface = aVELNET_LOOPBACK;

// Discovered devices are read through a module at this address until the device has told its own.
constexpr uint8_t kFirstModuleAddress = 2;

// Found devices are read side by side, this many at most at once (each read holds a thread, a link
// with two threads of its own and a connection).
constexpr unsigned kMaxDeviceReads = 64;

// A TCP/IP device has just answered the discovery question from its own address: its connect
// completes within milliseconds or not at all (a device that lost its network, an address that only
// looks reachable). Bounded well below the socket's default, so that such a device costs the listing
// one second.
constexpr uint32_t kDeviceConnectMs = 1000;

// The bus scan behind a router: even addresses from 2 up to 252 (253 and 254 are never probed), at
// the fastest bus speed, each probed with a two-byte write that only a present device acknowledges.
constexpr unsigned kFirstBusAddress = 2;
constexpr unsigned kLastBusAddress = 252;
constexpr uint8_t kScanSpeed = 3;
constexpr uint8_t kProbe[2] = {0x00, 0x00};

// The module-information request for the build, and the reply: 73, 0xFF, four bytes MSB first.
constexpr uint8_t kBuildQuery = 0xFF;
constexpr uint8_t kBuildReplyLength = 6;

// Route-to-me values of the system entity.
constexpr uint8_t kTakeNetwork = 1;
constexpr uint8_t kReleaseNetwork = 0;

struct SpecDeleter {
  void operator()(linkSpec* spec) const { aLinkSpec_Destroy(&spec); }
};
using OwnedSpec = std::unique_ptr<linkSpec, SpecDeleter>;

// A bus address that acknowledged the probe and answered as a module, with the serial number it told.
struct NetworkModule {
  uint8_t address = 0;
  uint32_t serial = 0;
};

// Asks every bus address that acknowledged the probe for its serial number (system entity, index 0) and
// keeps those that answered with one. A module answers a question its router relays within milliseconds;
// a plain I2C part (an EEPROM, a sensor) acknowledges the probe just as a module does and never answers.
// Asked one after another, each such part would cost the scan a whole reply time-out (a bus full of them,
// two minutes), so all are asked at once and the answers awaited together, within one reply time-out
// from the last question: a module still has the whole time-out to answer in. Answers are matched by
// the address they come from, so one module's answer never stands for another's.
std::vector<NetworkModule> _find_modules(Link& link, const std::vector<uint8_t>& acknowledged) {
  std::vector<uint8_t> asked;
  for (const uint8_t address : acknowledged) {
    // A late answer to an earlier question of this link must not stand for this one's.
    link.dropMatchingUEIPackets(address, SystemClass::kCommand, SystemClass::kSerialNumber, 0);
    uei question{};
    question.module = address;
    question.command = SystemClass::kCommand;
    question.option = static_cast<uint8_t>(SystemClass::kSerialNumber | aUEI_OPTION_GET);
    question.index = aUEI_INDEX_HOST;
    question.type = UEI_VOID;
    if (link.sendUEI(question) == aErrNone) asked.push_back(address);
  }
  const uint64_t deadline = aTime_GetMSTicks() + Link::kReplyTimeoutMs;
  std::vector<NetworkModule> modules;
  for (const uint8_t address : asked) {
    const uint64_t now = aTime_GetMSTicks();
    // Once the time is up, only an answer that has come already counts (0 would ask for the standard wait).
    const uint32_t left = now < deadline ? static_cast<uint32_t>(deadline - now) : 1;
    uei answer{};
    if (link.receiveUEI(address, SystemClass::kCommand, SystemClass::kSerialNumber, 0, &answer, nullptr, left) !=
        aErrNone) {
      continue;
    }
    if ((answer.index & aUEI_INDEX_ERROR) != 0) continue;
    switch (answer.type) {
      case UEI_BYTE:
        modules.push_back({address, answer.value.byteVal});
        break;
      case UEI_SHORT:
        modules.push_back({address, answer.value.shortVal});
        break;
      case UEI_INT:
        modules.push_back({address, answer.value.intVal});
        break;
      default:  // an answer without a number: no serial number told
        break;
    }
  }
  return modules;
}

// Reads one module behind the router that told its serial number. Only a module that can be connected
// through the router's link makes a record.
bool _read_network_module(UpdaterDisplayInterface& display, Module& router, const linkSpec& routerSpec,
                          uint32_t routerSerial, linkType type, const NetworkModule& found, DeviceInfo& info) {
  const uint8_t address = found.address;
  Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
  Module module(address, false, 0);
  (void)_disableEther(module, display);  // shown when refused; the shared link is the router's anyway
  if (module.connectThroughLinkModule(&router) != aErrNone) return false;

  SystemClass system;
  const uint32_t serial = found.serial;
  aErr err = system.init(&module, 0);
  if (err != aErrNone) {
    module.disconnect();
    return false;
  }
  Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

  // Reached the way the router is: its connection data (bytes 24 to 127), its transport.
  info.spec.t = routerSpec.t;
  info.spec.type = type;
  info.spec.serialNumber = serial;
  info.spec.routerAddress = router.getModuleAddress();
  info.spec.routerSerialNumber = routerSerial;
  info.networkAddress = address;

  info.build = _get_build_number(module);
  info.error = _get_version(module, info);
  uint8_t model = 0;
  err = system.getModel(&model);
  if (err == aErrNone) {
    info.spec.model = model;
    info.modelName = aDefs_GetModelName(model);
  } else if (info.error == aErrNone) {
    info.error = err;  // the first failure is the one kept
  }
  module.disconnect();
  return true;
}

// The device tells its module address in answer to the link's first question. Asked once: a device
// that has not answered within the reply time-out is listed with aErrNotReady.
aErr _take_module_address(Module& module) {
  uint8_t address = 0;
  const aErr err = module.getLink()->getModuleAddress(&address);
  if (err == aErrNone && address != 0) module.setModuleAddress(address);
  return err;
}

// What the device at a record's address told of itself: its serial number, when it was asked and
// answered (TCP/IP records only).
struct DeviceRead {
  bool told = false;
  uint32_t serial = 0;
};

// A TCP/IP answer is only a claim: anything on the network can send one. The device at its address
// tells its own serial number, which decides whose answer it was.
DeviceRead _serial_told(Module& module, const DeviceInfo& info) {
  DeviceRead read;
  if (info.spec.type != TCPIP) return read;
  SystemClass system;
  read.told = system.init(&module, 0) == aErrNone && system.getSerialNumber(&read.serial) == aErrNone;
  return read;
}

// Connects to one found device and reads what the list shows of it into info; the first failure is
// kept in info.error. Every wait is bounded: the connect (a TCP connect by kDeviceConnectMs, a USB
// link's synchronisation by the link engine's 2 s), the first answer and each read after it by the
// reply time-out. display is shared with the other reads: it is used under displayLock. Returns the
// serial number the device at a TCP/IP address told.
DeviceRead _read_found_device(UpdaterDisplayInterface& display, std::mutex& displayLock, DeviceInfo& info) {
  info.modelName = aDefs_GetModelName(info.spec.model);
  if (_device_busy(info)) return {};  // another process updates or serves it: listed busy, never connected
  Module module(kFirstModuleAddress, false, 0);
  aErr err;
  {
    std::lock_guard<std::mutex> lock(displayLock);
    err = _disableEther(module, display);
  }
  if (err == aErrNone) err = module.getLink()->setConnectTimeout(kDeviceConnectMs);
  if (err != aErrNone) {
    // Not read: listed with the reason, never with version columns of zeros.
    info.error = err;
    return {};
  }
  DeviceRead read;
  err = module.connectFromSpec(info.spec);
  if (err == aErrNone) err = _take_module_address(module);
  if (err == aErrNone) read = _serial_told(module, info);
  if (err == aErrNone) {
    info.build = _get_build_number(module);
    err = _get_version(module, info);
    if (err == aErrNone) err = _get_device_name(module, info);
  }
  info.error = err;
  module.disconnect();
  return read;
}

// The records the reads of Discover_Devices leave in the list. One device listens at one TCP/IP address
// and port, so the answers naming one are read once (reads holds the first record of each, and every
// record of another transport; firstAt the first record of each record's address). The serial number the
// device tells decides which answer was its own: that record is listed, with what was read; an answer
// whose device turns out to be another is no device of the list (the other is listed by its own answer,
// and -U -d all, which takes its devices from this list, must never aim one device's firmware at
// another). When the device told nothing (it could not be connected or read), only the first answer for
// its address is listed, with the error.
std::vector<char> _resolve_claims(std::vector<DeviceInfo>& list, const std::vector<size_t>& reads,
                                  const std::vector<size_t>& firstAt, const std::vector<DeviceRead>& told) {
  std::vector<char> keep(list.size(), 0);
  for (size_t first : reads) {
    const DeviceRead& read = told[first];
    if (!read.told || read.serial == list[first].spec.serialNumber) {
      keep[first] = 1;
      continue;
    }
    size_t own = list.size();
    for (size_t j = first + 1; j < list.size() && own == list.size(); ++j) {
      if (firstAt[j] == first && list[j].spec.serialNumber == read.serial) own = j;
    }
    Log::log(DEBUG_Network_0x100, "NETWORK: the answer for [%08X] leads to device [%08X]; not listed\n",
             list[first].spec.serialNumber, read.serial);
    if (own == list.size()) continue;
    DeviceInfo info = list[first];
    info.spec = list[own].spec;
    info.spec.moduleAddress = list[first].spec.moduleAddress;  // as the device told them
    info.spec.routerAddress = list[first].spec.routerAddress;
    info.modelName = aDefs_GetModelName(info.spec.model);
    list[own] = std::move(info);
    keep[own] = 1;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (keep[i] == 0 && firstAt[i] != i) {
      Log::log(DEBUG_Network_0x100, "NETWORK: the answer for [%08X] names the address of [%08X]'s; not listed\n",
               list[i].spec.serialNumber, list[firstAt[i]].spec.serialNumber);
    }
  }
  return keep;
}

}  // namespace

bool _discovered_device(const linkSpec* spec, bool* found, void* list) {
  if (spec == nullptr || list == nullptr) return list != nullptr;
  DeviceInfo info;
  info.spec = *spec;
  static_cast<std::vector<DeviceInfo>*>(list)->push_back(std::move(info));
  if (found != nullptr) *found = true;
  return true;
}

bool _discovered_link(const linkSpec* spec, bool* found, void* search) {
  if (search == nullptr) return false;
  if (found != nullptr) *found = true;
  if (spec == nullptr) return true;
  auto* wanted = static_cast<LinkTypeSearch*>(search);
  if (spec->serialNumber != wanted->serial) return true;
  Log::log(DEBUG_Network_0x100, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
           static_cast<int>(spec->type));
  wanted->found = spec->type;
  return false;
}

linkType _discover_link_type(uint32_t serial) {
  LinkTypeSearch search;
  search.serial = serial;
  aDiscovery_EnumerateModules(USB, _discovered_link, &search, kDiscoveryInterface);
  if (search.found == INVALID) aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, kDiscoveryInterface);
  return search.found;
}

uint32_t _get_build_number(Module& module) {
  Link* link = module.getLink();
  if (link == nullptr) return 0;
  const uint8_t address = module.getModuleAddress();
  if (link->sendPacket(address, Module::kInfoCommand, 1, &kBuildQuery) != aErrNone) return 0;
  const uint8_t match[2] = {Module::kInfoCommand, kBuildQuery};
  uint8_t length = sizeof match;
  uint8_t reply[aPACKET_MAX_DATA] = {};
  if (link->receivePacket(address, match, &length, reply) != aErrNone) return 0;
  if (length != kBuildReplyLength) return 0;
  return _big_endian_word(reply + 2);
}

aErr _get_version(Module& module, DeviceInfo& info) {
  SystemClass system;
  aErr err = system.init(&module, 0);
  if (err != aErrNone) return err;
  uint32_t word = 0;
  err = system.getVersion(&word);
  if (err != aErrNone) return err;
  info.versionMajor = static_cast<uint8_t>(aVersion_ParseMajor(word));
  info.versionMinor = static_cast<uint8_t>(aVersion_ParseMinor(word));
  info.versionPatch = aVersion_ParsePatch(word);
  uint8_t address = 0;
  err = system.getModule(&address);
  if (err != aErrNone) return err;
  info.spec.moduleAddress = address;
  uint8_t router = 0;
  err = system.getRouter(&router);
  if (err == aErrNone) info.spec.routerAddress = router;
  return err;
}

aErr _get_device_name(Module& module, DeviceInfo& info) {
  SystemClass system;
  aErr err = system.init(&module, 0);
  if (err != aErrNone) return err;
  // Room for one packet beyond the field: a longer name overflows the buffer only after the field's
  // bytes have all arrived, whatever the device's packets carry.
  uint8_t name[kDeviceNameSize + aUEI_BYTES_PER_PACKET] = {};
  size_t length = 0;
  err = system.getName(name, sizeof name, &length);
  // A name longer than the field is shown as far as the field holds it.
  if (err == aErrMemory && length >= kDeviceNameSize) err = aErrNone;
  if (err == aErrNone) info.deviceName.assign(reinterpret_cast<const char*>(name), std::min(length, kDeviceNameSize));
  return err;
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
  std::vector<DeviceInfo> list;
  if (type == INVALID) {
    aDiscovery_EnumerateModules(USB, _discovered_device, &list, kDiscoveryInterface);
    aDiscovery_EnumerateModules(TCPIP, _discovered_device, &list, kDiscoveryInterface);
  } else {
    aDiscovery_EnumerateModules(type, _discovered_device, &list, kDiscoveryInterface);
  }
  // The records to read: one for each TCP/IP address and port (one device listens there, whatever the
  // answers naming it claim), and every record of another transport.
  std::vector<size_t> firstAt(list.size());
  std::vector<size_t> reads;
  std::map<std::pair<uint32_t, uint16_t>, size_t> addresses;
  for (size_t i = 0; i < list.size(); ++i) {
    firstAt[i] = i;
    if (list[i].spec.type == TCPIP) {
      const auto key = std::make_pair(list[i].spec.t.ip.ipAddress, list[i].spec.t.ip.ipPort);
      firstAt[i] = addresses.emplace(key, i).first->second;
    }
    if (firstAt[i] == i) reads.push_back(i);
  }
  // Side by side, each record read in place: the listing takes about as long as its slowest device,
  // and the list keeps the order the devices were found in whatever order the reads end in. USB
  // devices are read one after another: their links are made one at a time anyway (each opens and
  // synchronises its device under the process-wide creation lock), and a USB read costs milliseconds.
  std::mutex displayLock;
  std::mutex usbTurn;
  // Each read writes its own record and its own entry of told only.
  std::vector<DeviceRead> told(list.size());
  _run_side_by_side(reads.size(), kMaxDeviceReads, [&](size_t n) {
    const size_t index = reads[n];
    DeviceInfo& info = list[index];
    std::unique_lock<std::mutex> turn(usbTurn, std::defer_lock);
    if (info.spec.type == USB) turn.lock();
    told[index] = _read_found_device(display, displayLock, info);
  });
  const std::vector<char> keep = _resolve_claims(list, reads, firstAt, told);
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (keep[i] == 0) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
  return list;
}

std::vector<DeviceInfo> Updater::Discover_CVNetwork_Devices(uint32_t routerSerial, linkType type, RouterScan* outcome) {
  std::vector<DeviceInfo> list;
  if (outcome != nullptr) *outcome = RouterScan::kRouterNotFound;
  if (type == INVALID) type = _discover_link_type(routerSerial);
  OwnedSpec routerSpec(aDiscovery_FindModule(type, routerSerial, kDiscoveryInterface));
  if (!routerSpec) return list;
  Log::log(DEBUG_Updater, "Found Link Module");
  if (outcome != nullptr) *outcome = RouterScan::kRouterRefused;

  Module router(kFirstModuleAddress, 0);
  aErr err = _disableEther(router, display);
  if (err == aErrNone) {
    err = router.connectFromSpec(*routerSpec);
    if (err != aErrNone) display.message(L::LEVEL_ERROR, "Error %d on connectFromSpec", static_cast<int>(err));
  }
  SystemClass routerSystem;
  if (err == aErrNone) {
    err = routerSystem.init(&router, 0);
    if (err == aErrNone) err = routerSystem.routeToMe(kTakeNetwork);
    if (err != aErrNone) display.message(L::LEVEL_ERROR, "Error %d on route to me", static_cast<int>(err));
  }
  if (err == aErrNone) {
    // The router holds its network for this link from here until it is given back below.
    I2CClass i2c;
    i2c.init(&router, 0);
    i2c.setSpeed(kScanSpeed);
    const uint8_t own = router.getModuleAddress();
    std::vector<uint8_t> acknowledged;
    for (unsigned address = kFirstBusAddress; address <= kLastBusAddress; address += 2) {
      const auto busAddress = static_cast<uint8_t>(address);
      if (busAddress == own) continue;
      Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", busAddress);
      if (i2c.write(busAddress, sizeof kProbe, kProbe) != aErrNone) continue;  // nobody acknowledged
      acknowledged.push_back(busAddress);
    }
    for (const NetworkModule& found : _find_modules(*router.getLink(), acknowledged)) {
      DeviceInfo info;
      if (_read_network_module(display, router, *routerSpec, routerSerial, type, found, info)) {
        list.push_back(std::move(info));
      }
    }
    routerSystem.routeToMe(kReleaseNetwork);
    if (outcome != nullptr) *outcome = RouterScan::kScanned;
  }
  router.disconnect();
  return list;
}
