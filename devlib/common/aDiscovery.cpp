// Device discovery: the part that does not depend on the platform (what is searched for which
// transport, finding one device, the TCPIP answer record, address text).
#include "devlib/common/aDiscovery.h"

#include <cstdio>
#include <cstring>

#include "devlib/common/aDiscoveryInternal.h"

namespace {

// Little-endian fields of the TCPIP answer record.
constexpr size_t kModuleAddressOffset = 1;
constexpr size_t kPortOffset = 2;
constexpr size_t kSerialOffset = 4;
constexpr size_t kModelOffset = 12;
static_assert(kModelOffset < aDISCOVERY_TCPIP_RECORD_SIZE && kSerialOffset + 4 <= aDISCOVERY_TCPIP_RECORD_SIZE,
              "the fields lie inside the record");

uint16_t ReadLe16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

uint32_t ReadLe32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

// What aDiscovery_FindModule and aDiscovery_FindFirstModule look for, and where the first match
// goes.
struct Wanted {
  linkSpec* spec;   // carries the wanted serial number until a match is copied over it
  bool anyNonZero;  // FindFirstModule: any device with a serial number other than 0
};

bool TakeFirstMatch(const linkSpec* spec, bool* found, void* data) {
  Wanted* wanted = static_cast<Wanted*>(data);
  const bool matches = wanted->anyNonZero ? spec->serialNumber != 0 : spec->serialNumber == wanted->spec->serialNumber;
  if (!matches) return true;
  std::memcpy(wanted->spec, spec, sizeof(linkSpec));
  *found = true;
  return false;
}

linkSpec* Find(linkType type, uint32_t serialNumber, bool anyNonZero, uint32_t networkInterface) {
  linkSpec* spec = aLinkSpec_Create(type);
  if (spec == nullptr) return nullptr;
  spec->serialNumber = serialNumber;
  Wanted wanted = {spec, anyNonZero};
  if (aDiscovery_EnumerateModules(type, TakeFirstMatch, &wanted, networkInterface) == 0) aLinkSpec_Destroy(&spec);
  return spec;
}

}  // namespace

bool aDiscovery_Report(aDiscoveryTally* tally, const linkSpec* spec) {
  if (tally->stopped) return false;
  linkSpec handed;
  std::memcpy(&handed, spec, sizeof(handed));
  handed.t.serial.portName[aLINKSPEC_PORTNAME_SIZE - 1] = '\0';
  bool found = false;
  const bool goOn = tally->callback(&handed, &found, tally->data);
  if (found) ++tally->matches;
  if (!goOn) tally->stopped = true;
  return goOn;
}

extern "C" {

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* data,
                                    uint32_t networkInterface) {
  if (callback == nullptr) return 0;
  aDiscoveryTally tally = {callback, data, 0, false};
  switch (type) {
    case USB:
      aDiscovery_ScanUSB(&tally);
      break;
    case TCPIP:
      aDiscovery_ScanTCPIP(&tally);
      break;
    case VELNET:
      aDiscovery_SearchVelnet(&tally, networkInterface);
      break;
    default:
      return 0;  // SERIAL has nothing to search
  }
  // The count is a byte: more matches than it holds must not wrap round to a small number (or to
  // "nothing found").
  return tally.matches > UINT8_MAX ? UINT8_MAX : static_cast<uint8_t>(tally.matches);
}

uint8_t aDiscovery_Enumerate_VelnetModules(aDiscoveryModuleFoundProc callback, void* data, uint32_t networkInterface) {
  return aDiscovery_EnumerateModules(VELNET, callback, data, networkInterface);
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
  return Find(type, serialNumber, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
  return Find(type, 0, true, networkInterface);
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
  if (buffer == nullptr || size < aDISCOVERY_IPV4_TEXT_SIZE) return 0;
  // Network order: the first octet is the first byte in memory, whatever the host's order.
  uint8_t octets[4];
  std::memcpy(octets, &address, sizeof(octets));
  const int length = std::snprintf(buffer, size, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
  return length > 0 ? static_cast<size_t>(length) : 0;
}

aErr aDiscovery_SpecFromTCPIPAnswer(const uint8_t* record, size_t length, uint32_t sourceAddress, linkSpec* spec) {
  if (record == nullptr || spec == nullptr) return aErrParam;
  if (length != aDISCOVERY_TCPIP_RECORD_SIZE) return aErrSize;
  std::memset(spec, 0, sizeof(*spec));
  spec->type = TCPIP;
  spec->serialNumber = ReadLe32(record + kSerialOffset);
  spec->routerSerialNumber = spec->serialNumber;
  spec->moduleAddress = record[kModuleAddressOffset];
  spec->routerAddress = spec->moduleAddress;
  spec->model = record[kModelOffset];
  spec->t.ip.ipAddress = sourceAddress;
  spec->t.ip.ipPort = ReadLe16(record + kPortOffset);
  return aErrNone;
}

}  // extern "C"
