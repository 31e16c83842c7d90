/*
 * Turns the text of a device's option and fault keys into the fields of a DeviceConfig, and checks
 * the assembled configuration as a whole. ApplyDeviceOption handles one key=value pair at a time
 * and returns kUnknownKey for a key it does not know, kept apart from kBadValue. Fault texts go
 * through ApplyFault, for the device and, through bus-module-option, for each module behind it.
 * All numbers pass through Number, Hex and HexBytes, which bound every value before it is narrowed
 * to its field. CheckConfig runs after all options are applied and catches conflicts between
 * options, such as duplicate addresses, slots or dump files, that no single option can see.
 */
#include "tools/vdev/DeviceOptions.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

#include "tools/vdev/Entities.h"
#include "tools/vdev/FactoryData.h"
#include "tools/vdev/I2CBus.h"

namespace vdev {
namespace {

// 1u << 20 is 1048576 bytes, the largest name capacity the name-capacity key accepts.
constexpr uint32_t kMaxNameCapacity = 1u << 20;
// 3600000 ms is one hour. It bounds every millisecond value: restart-ms, stream-ms, the delay
// faults and slow-bytes-ack.
constexpr uint32_t kMaxDelayMs = 3600000;
// An I2C device's memory is addressed by a one-byte register pointer, so 256 bytes covers every
// pointer value.
constexpr size_t kMaxI2CMemory = 256;

// A whole unsigned number no larger than max: decimal, or hexadecimal after "0x".
bool Number(const std::string& text, uint64_t max, uint64_t& value) {
  // The prefix counts only when digits follow it, so the text "0x" alone is read as decimal and
  // fails on the 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Empty text is not zero; it fails, so "router=" is rejected rather than read as 0.
  if (digits.empty()) return false;
  uint64_t parsed = 0;
  for (const char c : digits) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (hex ? !std::isxdigit(u) : !std::isdigit(u)) return false;
    // Hex digits a-f and A-F both map to 10-15 through tolower; decimal digits never reach that
    // branch.
    const uint64_t digit = std::isdigit(u) ? uint64_t(u - '0') : uint64_t(std::tolower(u) - 'a' + 10);
    // Overflow is checked before multiplying, so parsed never exceeds max. Example with max 255
    // and "256": after "25", digit 6 gives (255-6)/10 = 24 < 25, so the text fails. The digit >
    // max test also keeps the subtraction from wrapping when max is below 15.
    if (digit > max || parsed > (max - digit) / (hex ? 16 : 10)) return false;
    parsed = parsed * (hex ? 16 : 10) + digit;
  }
  // value is written only on success, so a caller's default stays put when the text is bad.
  value = parsed;
  return true;
}

// Hexadecimal digits, "0x" optional, no larger than max.
bool Hex(const std::string& text, uint64_t max, uint64_t& value) {
  // Text without the prefix gets "0x" added, so "1F" and "0x1F" both give 31, while plain "10" is
  // 16, not 10.
  const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  return Number(prefixed ? text : "0x" + text, max, value);
}

// Pairs of hexadecimal digits, one a byte; empty text is no bytes.
bool HexBytes(const std::string& text, size_t maxBytes, std::vector<uint8_t>& bytes) {
  // Odd lengths fail before any byte is read. The limit counts bytes, so maxBytes 256 allows 512
  // digits.
  if (text.size() % 2 != 0 || text.size() / 2 > maxBytes) return false;
  // bytes is cleared only after the length checks. A later bad pair still leaves the bytes parsed
  // so far in it.
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    uint64_t byte = 0;
    // Each pair goes through Hex with max 0xFF, so "0A1b" gives {0x0A, 0x1B} and "0G" fails.
    if (!Hex(text.substr(i, 2), 0xFF, byte)) return false;
    bytes.push_back(static_cast<uint8_t>(byte));
  }
  return true;
}

// There is always at least one part: "" gives {""}, "a::b" gives {"a", "", "b"}, and a trailing
// separator gives a trailing empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    // The last part runs to the end of the text, since a length of npos takes everything from
    // start.
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Sets the message and returns false, so a parser can fail in one statement with return Fail(...).
bool Fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

// Parses CMD:INDEX:OPTION[:KIND[:VALUE]]. Example: "32:3:5:u16:1F4" gives command 32, index 3,
// option 5, kind kShort and value 0x1F4 = 500. With only three parts the kind stays kByte and the
// value 0.
bool ParseEntity(const std::string& value, EntityDecl& decl, std::string& error) {
  const std::vector<std::string> parts = Split(value, ':');
  const std::string usage = "entity wants CMD:INDEX:OPTION[:KIND[:VALUE]], got \"" + value + "\"";
  uint64_t command = 0, index = 0, option = 0;
  // The index is limited to 0-31 and the option to 0-63, the ranges EntityDecl documents. The
  // command can be any byte.
  if (parts.size() < 3 || parts.size() > 5 || !Number(parts[0], 255, command) || !Number(parts[1], 31, index) ||
      !Number(parts[2], 63, option)) {
    return Fail(error, usage);
  }
  // Resets every field, so a reused decl carries nothing from an earlier entity.
  decl = EntityDecl{};
  decl.command = static_cast<uint8_t>(command);
  decl.index = static_cast<uint8_t>(index);
  decl.option = static_cast<uint8_t>(option);
  if (parts.size() < 4) return true;

  std::string kind = parts[3];
  // A "[]" suffix marks a subindexed option. A kind of exactly "[]" is not stripped, since size >
  // 2 fails, and then matches no kind.
  if (kind.size() > 2 && kind.compare(kind.size() - 2, 2, "[]") == 0) {
    decl.subindexed = true;
    kind.resize(kind.size() - 2);
  }
  // Stays 0 for call, so any value given to a call fails in Hex further down.
  uint64_t max = 0;
  if (kind == "call") {
    decl.kind = ValueKind::kCall;
  } else if (kind == "u8") {
    decl.kind = ValueKind::kByte;
    max = 0xFF;
  } else if (kind == "u16") {
    decl.kind = ValueKind::kShort;
    max = 0xFFFF;
  } else if (kind == "u32") {
    decl.kind = ValueKind::kInt;
    max = 0xFFFFFFFF;
  } else if (kind == "bytes" && !decl.subindexed) {
    decl.kind = ValueKind::kBytes;
  } else {
    return Fail(error,
                "entity kind must be call, u8, u16, u32 or bytes (call, u8, u16 and u32 with [] for "
                "subindexed options), got \"" +
                    parts[3] + "\"");
  }
  if (parts.size() < 5) return true;
  if (decl.kind == ValueKind::kBytes) {
    // Byte payloads are bounded by kDeclaredBytesCapacity and are parsed as hex pairs, not as a
    // number.
    if (!HexBytes(parts[4], kDeclaredBytesCapacity, decl.bytes)) {
      return Fail(error, "entity bytes must be pairs of hexadecimal digits, at most " +
                             std::to_string(kDeclaredBytesCapacity) + " bytes");
    }
    return true;
  }
  uint64_t initial = 0;
  // A '/' in the value gives one value per subindex, starting at 0. Example: "u16[]" with "1/2/3"
  // sets perSubindex {1, 2, 3}, and value stays 0 for the subindices after these.
  if (decl.subindexed && decl.kind != ValueKind::kCall && parts[4].find('/') != std::string::npos) {
    // One value per subindex, from 0: "V0/V1/V2".
    for (const std::string& item : Split(parts[4], '/')) {
      // Every item must fit the kind's max; an empty item, as in "1//2", fails because Number
      // rejects empty digits.
      if (!Hex(item, max, initial)) {
        return Fail(error, "entity value must be a hexadecimal number that fits its kind, got \"" + item + "\"");
      }
      decl.perSubindex.push_back(static_cast<uint32_t>(initial));
    }
    return true;
  }
  // Initial values are always hexadecimal here, unlike the decimal-or-0x command, index and
  // option.
  if (decl.kind == ValueKind::kCall || !Hex(parts[4], max, initial)) {
    return Fail(error, "entity value must be a hexadecimal number that fits its kind, got \"" + parts[4] + "\"");
  }
  decl.value = static_cast<uint32_t>(initial);
  return true;
}

// "@N", "@N..", "@N..M" after a fault: the occasions it plays on.
bool ParseOccasions(const std::string& text, Occasions& when) {
  uint64_t first = 0, last = 0;
  const size_t dots = text.find("..");
  // The first occasion must be at least 1, since occasions are counted from 1. substr with npos
  // takes the whole text when there are no dots.
  if (!Number(text.substr(0, dots), 0xFFFFFFFF, first) || first == 0) return false;
  when.first = static_cast<uint32_t>(first);
  if (dots == std::string::npos) {
    // "@N" alone covers exactly one occasion: first = last = N.
    when.last = when.first;
    return true;
  }
  const std::string rest = text.substr(dots + 2);
  if (rest.empty()) {
    // "@N.." is open-ended: every occasion from N on.
    when.last = UINT32_MAX;
    return true;
  }
  // "@N..M" needs M >= N. Example: "@3..7" covers the third to the seventh occasion, and "@7..3"
  // fails.
  if (!Number(rest, 0xFFFFFFFF, last) || last < first) return false;
  when.last = static_cast<uint32_t>(last);
  return true;
}

// The keys a module behind the device takes through bus-module-option.
bool ApplyBusModuleOption(BusModuleConfig& module, const std::string& key, const std::string& value,
                          std::string& error) {
  // n and word are shared scratch values; each branch narrows n to its own field only after the
  // range check passes.
  uint64_t n = 0;
  uint32_t word = 0;
  if (key == "version") {
    // The module's version accepts the same forms as the device's: a hex word or MAJOR.MINOR.PATCH
    // through ParseVersion.
    if (!ParseVersion(value, word)) return Fail(error, "version must be a hexadecimal word or MAJOR.MINOR.PATCH");
    module.version = word;
  } else if (key == "build") {
    if (!Number(value, 0xFFFFFFFF, n)) return Fail(error, "build must be a 32-bit number");
    module.build = static_cast<uint32_t>(n);
  } else if (key == "name") {
    module.name = value;
  } else if (key == "restart-ms") {
    if (!Number(value, kMaxDelayMs, n))
      return Fail(error, "restart-ms must be milliseconds up to " + std::to_string(kMaxDelayMs));
    module.restartMs = static_cast<uint32_t>(n);
  } else if (key == "block-size") {
    // Block size 0 is rejected here; a prepare announcing 0 is available only as the
    // block-size-zero fault.
    if (!Number(value, 0xFFFF, n) || n == 0) return Fail(error, "block-size must be a number from 1 to 65535");
    module.blockSize = static_cast<uint16_t>(n);
  } else if (key == "image-dump") {
    if (value.empty()) return Fail(error, "image-dump wants a file name");
    module.imageDump = value;
  } else if (key == "fault") {
    // Faults go into the module's own Faults, so a fault given this way never applies to the
    // router, and the reverse holds too.
    return ApplyFault(module.faults, value, error);
  } else {
    return Fail(error, "a bus module takes version, build, name, restart-ms, block-size, image-dump and fault, not \"" +
                           key + "\"");
  }
  return true;
}

}  // namespace

// Without a dot the whole text is a hex word taken as it is, e.g. "2B000003". With dots it must be
// exactly three decimal parts, each up to 255.
bool ParseVersion(const std::string& text, uint32_t& word) {
  uint64_t n = 0;
  if (text.find('.') == std::string::npos) {
    if (!Hex(text, 0xFFFFFFFF, n)) return false;
    word = static_cast<uint32_t>(n);
    return true;
  }
  const std::vector<std::string> parts = Split(text, '.');
  uint64_t major = 0, minor = 0, patch = 0;
  if (parts.size() != 3 || !Number(parts[0], 255, major) || !Number(parts[1], 255, minor) ||
      !Number(parts[2], 255, patch)) {
    return false;
  }
  // From 2.15 on a word is marked 0x2F in its top byte, with major, minor and patch a byte each below it; before,
  // major and minor take 4 bits each at the top and the patch the low bits. A minor above 15 before 2.15 has no
  // word.
  if (major > 2 || (major == 2 && minor > 14)) {
    // Example: "2.15.0" gives 0x2F000000 | 2<<16 | 15<<8 | 0 = 0x2F020F00, and "3.0.1" gives
    // 0x2F030001.
    word = 0x2Fu << 24 | static_cast<uint32_t>(major << 16 | minor << 8 | patch);
    return true;
  }
  if (minor > 15) return false;
  // Example: "2.11.3" gives 2<<28 | 11<<24 | 3 = 0x2B000003, the DeviceConfig default. The patch,
  // at most 255, stays in the low 24 bits, and "1.16.0" fails just above.
  word = static_cast<uint32_t>(major << 28 | minor << 24 | patch);
  return true;
}

const std::vector<std::string>& LoaderOptionKeys() {
  // The keys that set the boot loader and restart fields. ApplyDeviceOption applies them alongside
  // those of DeviceOptionKeys.
  static const std::vector<std::string> keys = {"load-base",  "block-size", "upgrade-uei",       "pooled",
                                                "restart-ms", "image-dump", "bus-module-option", "start-in-loader",
                                                "events"};
  return keys;
}

const std::vector<std::string>& DeviceOptionKeys() {
  // The device keys ApplyDeviceOption handles besides the loader ones. Built once as function
  // statics and returned by reference.
  static const std::vector<std::string> keys = {"router",   "version",       "build",      "name",       "features",
                                                "hardware", "name-capacity", "i2c-device", "bus-module", "slot",
                                                "factory",  "entity",        "fault",      "stream-ms",  "stream-burst",
                                                "stream-count"};
  return keys;
}

OptionStatus ApplyDeviceOption(DeviceConfig& config, const std::string& key, const std::string& value,
                               std::string& error) {
  uint64_t n = 0;
  // Every value error goes through bad, which stores the message and returns kBadValue.
  // kUnknownKey leaves error untouched.
  auto bad = [&](const std::string& message) {
    error = message;
    return OptionStatus::kBadValue;
  };
  if (key == "router") {
    if (!Number(value, 255, n)) return bad("router must be a number from 0 to 255, got \"" + value + "\"");
    config.routerAddress = static_cast<uint8_t>(n);
  } else if (key == "version" && value.find('.') != std::string::npos) {
    if (!ParseVersion(value, config.version)) {
      return bad("version MAJOR.MINOR.PATCH wants numbers up to 255 (minor up to 15 before 2.15), got \"" + value +
                 "\"");
    }
  } else if (key == "stream-ms") {
    // Zero is refused: a stream period of 0 ms has no meaning, while stream-count 0 means no
    // limit.
    if (!Number(value, kMaxDelayMs, n) || n == 0)
      return bad("stream-ms must be milliseconds from 1 to " + std::to_string(kMaxDelayMs));
    config.streamMs = static_cast<uint32_t>(n);
  } else if (key == "stream-burst") {
    if (!Number(value, 1000, n) || n == 0) return bad("stream-burst must be a number from 1 to 1000");
    config.streamBurst = static_cast<uint32_t>(n);
  } else if (key == "stream-count") {
    if (!Number(value, 0xFFFFFFFF, n)) return bad("stream-count must be a 32-bit number");
    config.streamCount = static_cast<uint32_t>(n);
  } else if (key == "load-base") {
    if (!Hex(value, 0xFFFFFFFF, n)) return bad("load-base must be 1 to 8 hexadecimal digits, got \"" + value + "\"");
    config.loadBase = static_cast<uint32_t>(n);
  } else if (key == "block-size") {
    if (!Number(value, 0xFFFF, n) || n == 0) return bad("block-size must be a number from 1 to 65535");
    config.blockSize = static_cast<uint16_t>(n);
  } else if (key == "upgrade-uei" || key == "pooled" || key == "start-in-loader") {
    if (value != "0" && value != "1") return bad(key + " must be 0 or 1, got \"" + value + "\"");
    (key == "pooled" ? config.pooledPackets : key == "upgrade-uei" ? config.upgradeUei : config.startInLoader) =
        value == "1";
  } else if (key == "restart-ms") {
    if (!Number(value, kMaxDelayMs, n))
      return bad("restart-ms must be milliseconds up to " + std::to_string(kMaxDelayMs));
    config.restartMs = static_cast<uint32_t>(n);
  } else if (key == "image-dump") {
    if (value.empty()) return bad("image-dump wants a file name");
    config.imageDump = value;
  } else if (key == "events") {
    if (value.empty()) return bad("events wants a file name");
    config.events = value;
  } else if (key == "bus-module-option") {
    // ADDR:KEY=VALUE, for a module given before.
    const size_t colon = value.find(':');
    const size_t eq = value.find('=');
    // Requires the first '=' after the first ':', so the key cannot contain ':'. Example:
    // "8:version=2.16.1" sets the version of the module at bus address 8.
    if (colon == std::string::npos || eq == std::string::npos || eq < colon ||
        !Number(value.substr(0, colon), 254, n)) {
      return bad("bus-module-option wants ADDR:KEY=VALUE, got \"" + value + "\"");
    }
    // Only modules already applied are found, so bus-module must come before any bus-module-option
    // for that address. The address is not checked for evenness here; an odd one simply matches no
    // module.
    auto module = std::find_if(config.busModules.begin(), config.busModules.end(),
                               [n](const BusModuleConfig& m) { return m.address == n; });
    if (module == config.busModules.end()) {
      return bad("bus-module-option for address " + std::to_string(n) + ": give its bus-module first");
    }
    std::string why;
    // The key is the text between ':' and the first '=', and the value is everything after that
    // '='; so a value may itself contain '='.
    if (!ApplyBusModuleOption(*module, value.substr(colon + 1, eq - colon - 1), value.substr(eq + 1), why)) {
      return bad("bus-module-option \"" + value + "\": " + why);
    }
  } else if (key == "version" || key == "features" || key == "hardware") {
    if (!Hex(value, 0xFFFFFFFF, n)) return bad(key + " must be 1 to 8 hexadecimal digits, got \"" + value + "\"");
    (key == "version"    ? config.version
     : key == "features" ? config.features
                         : config.hardware) = static_cast<uint32_t>(n);
  } else if (key == "build") {
    if (!Number(value, 0xFFFFFFFF, n)) return bad("build must be a 32-bit number, got \"" + value + "\"");
    config.build = static_cast<uint32_t>(n);
  } else if (key == "name") {
    config.name = value;
  } else if (key == "name-capacity") {
    if (!Number(value, kMaxNameCapacity, n)) {
      return bad("name-capacity must be a number of bytes up to " + std::to_string(kMaxNameCapacity));
    }
    config.nameCapacity = static_cast<uint32_t>(n);
  } else if (key == "i2c-device" && value.find('-') != std::string::npos) {
    // FIRST-LAST: a plain part without memory at every even address of the range (a bus full of EEPROMs and
    // sensors); a bus module at one of them answers there as a module all the same.
    const size_t dash = value.find('-');
    uint64_t first = 0, last = 0;
    // The first address must be even and non-zero. The last may be odd: "2-9" adds parts at 2, 4,
    // 6 and 8.
    if (!Number(value.substr(0, dash), 254, first) || !Number(value.substr(dash + 1), 254, last) || first == 0 ||
        first % 2 != 0 || last < first) {
      return bad("i2c-device FIRST-LAST wants an even first address from 2 to 254 and a last one from there to 254; "
                 "got \"" + value + "\"");
    }
    // address is 64-bit, so stepping past 254 ends the loop without wrapping a byte.
    for (uint64_t address = first; address <= last; address += 2) {
      I2CDeviceConfig device;
      device.address = static_cast<uint8_t>(address);
      config.i2cDevices.push_back(device);
    }
  } else if (key == "i2c-device") {
    const size_t colon = value.find(':');
    I2CDeviceConfig device;
    // With no colon, substr takes the whole value as the address, and the part has no memory.
    if (!Number(value.substr(0, colon), 254, n) || n == 0 || n % 2 != 0) {
      return bad("i2c-device wants an even address from 2 to 254, then :HEXBYTES if it has memory; got \"" + value +
                 "\"");
    }
    device.address = static_cast<uint8_t>(n);
    // Memory is at most 256 bytes. Example: "0xA0:0102" is a device at 160 holding {0x01, 0x02}.
    if (colon != std::string::npos && !HexBytes(value.substr(colon + 1), kMaxI2CMemory, device.memory)) {
      return bad("i2c-device memory must be pairs of hexadecimal digits, at most " + std::to_string(kMaxI2CMemory) +
                 " bytes");
    }
    config.i2cDevices.push_back(device);
  } else if (key == "bus-module") {
    // ADDR:SERIAL[:MODEL[:NAME]]; the name is the rest, colons included.
    std::vector<std::string> parts = Split(value, ':');
    if (parts.size() > 4) {
      // Everything after the third colon is joined back into the name. Example: "4:1A2B:5:a:b"
      // gives name "a:b".
      for (size_t i = 4; i < parts.size(); ++i) parts[3] += ":" + parts[i];
      parts.resize(4);
    }
    uint64_t address = 0, serial = 0, model = 4;
    if (parts.size() < 2 || !Number(parts[0], 254, address) || address == 0 || address % 2 != 0 ||
        parts[1].size() > 8 || !Hex(parts[1], 0xFFFFFFFF, serial) ||
        (parts.size() > 2 && !Number(parts[2], 255, model))) {
      return bad(
          "bus-module wants ADDR:SERIAL[:MODEL[:NAME]] (an even address from 2 to 254, a hexadecimal serial "
          "number), got \"" +
          value + "\"");
    }
    BusModuleConfig module;
    module.address = static_cast<uint8_t>(address);
    module.serial = static_cast<uint32_t>(serial);
    module.model = static_cast<uint8_t>(model);
    if (parts.size() > 3) module.name = parts[3];
    config.busModules.push_back(module);
  } else if (key == "slot") {
    const std::vector<std::string> parts = Split(value, ':');
    uint64_t store = 0, slot = 0, capacity = 0;
    SlotConfig s;
    if (parts.size() < 3 || parts.size() > 4 || !Number(parts[0], 255, store) || !Number(parts[1], 255, slot) ||
        !Number(parts[2], 0xFFFF, capacity) || (parts.size() == 4 && !HexBytes(parts[3], capacity, s.contents))) {
      return bad("slot wants STORE:SLOT:CAPACITY[:HEXBYTES] (capacity up to 65535, contents within it), got \"" +
                 value + "\"");
    }
    s.store = static_cast<uint8_t>(store);
    s.slot = static_cast<uint8_t>(slot);
    s.capacity = static_cast<uint16_t>(capacity);
    config.slots.push_back(s);
  } else if (key == "factory") {
    const size_t colon = value.find(':');
    FactoryConfig f;
    // Factory types are 0-15 and the data may hold at most FactoryStore::kMaxBlock bytes. The data
    // may be empty: "3:" is a type 3 block with no bytes.
    if (colon == std::string::npos || !Number(value.substr(0, colon), 15, n) ||
        !HexBytes(value.substr(colon + 1), FactoryStore::kMaxBlock, f.data)) {
      return bad("factory wants TYPE:HEXBYTES (type 0 to 15, at most " + std::to_string(FactoryStore::kMaxBlock) +
                 " bytes), got \"" + value + "\"");
    }
    f.type = static_cast<uint8_t>(n);
    config.factory.push_back(f);
  } else if (key == "entity") {
    EntityDecl decl;
    // ParseEntity writes its own message into error, so none is added here.
    if (!ParseEntity(value, decl, error)) return OptionStatus::kBadValue;
    config.entities.push_back(decl);
  } else if (key == "fault") {
    if (!ApplyFault(config.faults, value, error)) return OptionStatus::kBadValue;
  } else {
    // Unknown keys change nothing in config, so a caller can hand the same key on elsewhere.
    return OptionStatus::kUnknownKey;
  }
  return OptionStatus::kApplied;
}

bool ApplyFault(Faults& faults, const std::string& whole, std::string& error) {
  // NAME[=VALUE][@N[..[M]]]: the boot loader's faults may say on which of their occasions they play.
  const size_t at = whole.rfind('@');
  const std::string text = whole.substr(0, at);
  Occasions when;
  if (at != std::string::npos && !ParseOccasions(whole.substr(at + 1), when)) {
    return Fail(error,
                "fault " + text + " wants @N, @N.. or @N..M (occasions from 1), got \"" + whole.substr(at) + "\"");
  }
  const size_t eq = text.find('=');
  const std::string name = text.substr(0, eq);
  const bool hasValue = eq != std::string::npos;
  const std::string value = hasValue ? text.substr(eq + 1) : std::string();
  const std::vector<std::string> parts = Split(value, ':');
  uint64_t a = 0, b = 0, c = 0;

  // The counted faults take only occasions. A repeated option overwrites the earlier one, so the
  // last one given wins.
  std::optional<Occasions>* counted = nullptr;
  if (name == "ack-short") counted = &faults.ackShort;
  if (name == "sum-wrong") counted = &faults.sumWrong;
  if (name == "block-size-zero") counted = &faults.blockSizeZero;
  if (name == "load-silent") counted = &faults.loadSilent;
  if (name == "load-late") counted = &faults.loadLate;
  if (name == "load-gone") counted = &faults.loadGone;
  if (name == "drop-loader-data") counted = &faults.dropLoaderData;
  if (name == "drop-firmware-data") counted = &faults.dropFirmwareData;
  if (name == "reboot-stays") counted = &faults.rebootStays;
  if (name == "reboot-gone") counted = &faults.rebootGone;
  if (name == "reboot-old") counted = &faults.rebootOld;
  if (counted != nullptr) {
    if (hasValue) return Fail(error, "fault " + name + " takes no value");
    *counted = when;
    return true;
  }
  std::optional<Faults::Status>* status = nullptr;
  if (name == "prepare-refused") status = &faults.prepareRefused;
  if (name == "write-refused") status = &faults.writeRefused;
  if (status != nullptr) {
    // A status of 0 is refused, so a refused prepare or write always carries a non-zero status.
    if (!hasValue || !Number(value, 255, a) || a == 0) {
      return Fail(error, "fault " + name + " wants a status from 1 to 255, got \"" + value + "\"");
    }
    *status = Faults::Status{when, static_cast<uint8_t>(a)};
    return true;
  }
  std::optional<Faults::Delay>* delay = nullptr;
  if (name == "stall-loader-data") delay = &faults.stallLoaderData;
  if (name == "stall-firmware-data") delay = &faults.stallFirmwareData;
  if (name == "slow-upgrade") delay = &faults.slowUpgrade;
  if (delay != nullptr) {
    // The delay faults need 1 ms at least, unlike slow-bytes-ack below, which accepts 0.
    if (!hasValue || !Number(value, kMaxDelayMs, a) || a == 0) {
      return Fail(error, "fault " + name + " wants milliseconds from 1 to " + std::to_string(kMaxDelayMs) + ", got \"" +
                             value + "\"");
    }
    *delay = Faults::Delay{when, static_cast<uint32_t>(a)};
    return true;
  }
  if (name == "stale-reply" || name == "duplicate-reply") {
    const bool stale = name == "stale-reply";
    // The sub-commands that are answered (0 to 5) and the set of option 10.
    auto answered = [](const std::string& text, uint64_t& sub) {
      // Number's max of 10 rejects anything above 10, and the second test drops 6-9. Example:
      // "stale-reply=2:1@3" sends the last answer to sub-command 1 again before the third answer
      // to sub-command 2.
      return Number(text, 10, sub) && (sub <= 5 || sub == 10);
    };
    if (!hasValue || parts.size() > (stale ? 2u : 1u) || !answered(parts[0], a) ||
        (parts.size() == 2 && !answered(parts[1], b))) {
      return Fail(error, "fault " + name + (stale ? " wants SUB or SUB:OF" : " wants SUB") +
                             " (0 to 5, or 10 for a set of option 10), got \"" + value + "\"");
    }
    Faults::Reply reply{when, static_cast<uint8_t>(a), std::nullopt};
    if (parts.size() == 2) reply.of = static_cast<uint8_t>(b);
    (stale ? faults.staleReplies : faults.duplicateReplies).push_back(reply);
    return true;
  }
  if (name == "reply-from") {
    // ADDR[:SUB]: the answers (to SUB only, when given) come from another module address.
    if (!hasValue || parts.size() > 2u || !Number(parts[0], 254, a) || a == 0 || a % 2 != 0 ||
        (parts.size() == 2 && (!Number(parts[1], 10, b) || (b > 5 && b != 10)))) {
      return Fail(error, "fault reply-from wants ADDR or ADDR:SUB (an even address from 2 to 254; SUB 0 to 5, or 10 "
                         "for a set of option 10), got \"" + value + "\"");
    }
    // sub stays unset without ":SUB", which means the boot loader's answers, counted regardless of
    // sub-command.
    Faults::ForeignReply reply{when, static_cast<uint8_t>(a), std::nullopt};
    if (parts.size() == 2) reply.sub = static_cast<uint8_t>(b);
    faults.foreignReplies.push_back(reply);
    return true;
  }
  // The remaining faults have no occasions field, so an "@" after them is an error rather than
  // something ignored.
  if (at != std::string::npos) return Fail(error, "fault " + name + " takes no @N");

  bool* flag = nullptr;
  if (name == "error-no-code") flag = &faults.errorNoCode;
  if (name == "bytes-sequence-skip") flag = &faults.bytesSequenceSkip;
  if (name == "bytes-short") flag = &faults.bytesShort;
  if (name == "slot-bad-sum") flag = &faults.slotBadSum;
  if (name == "slot-open-short") flag = &faults.slotOpenShort;
  if (name == "wrong-echo") flag = &faults.wrongEcho;
  if (name == "info-short") flag = &faults.infoShort;
  if (flag != nullptr) {
    if (hasValue) return Fail(error, "fault " + name + " takes no value");
    *flag = true;
    return true;
  }

  if (name == "silent") {
    if (!hasValue || parts.size() > 2 || !Number(parts[0], 255, a) ||
        (parts.size() == 2 && !Number(parts[1], 255, b))) {
      return Fail(error, "fault silent wants CMD or CMD:SUB, got \"" + value + "\"");
    }
    Faults::Silent s;
    s.command = static_cast<uint8_t>(a);
    // Without ":SUB", second stays empty and every packet of that command goes unanswered.
    if (parts.size() == 2) s.second = static_cast<uint8_t>(b);
    faults.silent.push_back(s);
  } else if (name == "slot-timeout-piece") {
    if (!hasValue || !Number(value, 0xFFFFFFFF, a) || a == 0) {
      return Fail(error, "fault slot-timeout-piece wants a piece number from 1, got \"" + value + "\"");
    }
    faults.slotTimeoutPiece = static_cast<uint32_t>(a);
  } else if (name == "i2c-status") {
    // The I2C status is read as hexadecimal, while factory-error below is decimal or 0x.
    if (!hasValue || !Hex(value, 0xFF, a)) {
      return Fail(error, "fault i2c-status wants one hexadecimal byte, got \"" + value + "\"");
    }
    faults.i2cStatus = static_cast<uint8_t>(a);
  } else if (name == "factory-error") {
    if (!hasValue || !Number(value, 255, a)) {
      return Fail(error, "fault factory-error wants an error code from 0 to 255, got \"" + value + "\"");
    }
    faults.factoryError = static_cast<uint8_t>(a);
  } else if (name == "option-error") {
    if (!hasValue || parts.size() != 3 || !Number(parts[0], 255, a) || !Number(parts[1], 63, b) ||
        !Number(parts[2], 255, c)) {
      return Fail(error, "fault option-error wants CMD:OPTION:CODE, got \"" + value + "\"");
    }
    faults.optionErrors.push_back({static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)});
  } else if (name == "option-value") {
    if (!hasValue || parts.size() != 3 || !Number(parts[0], 255, a) || !Number(parts[1], 63, b) ||
        !Hex(parts[2], 0xFFFFFFFF, c)) {
      return Fail(error, "fault option-value wants CMD:OPTION:HEX, got \"" + value + "\"");
    }
    faults.optionValues.push_back({static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint32_t>(c)});
  } else if (name == "reply-size6") {
    if (!hasValue || parts.size() != 2 || !Number(parts[0], 255, a) || !Number(parts[1], 63, b)) {
      return Fail(error, "fault reply-size6 wants CMD:OPTION, got \"" + value + "\"");
    }
    faults.replySize6.push_back({static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
  } else if (name == "slow-bytes-ack") {
    // Zero is accepted here, giving an acknowledgement with no added delay.
    if (!hasValue || !Number(value, kMaxDelayMs, a)) {
      return Fail(error, "fault slow-bytes-ack wants milliseconds up to " + std::to_string(kMaxDelayMs) + ", got \"" +
                             value + "\"");
    }
    faults.slowBytesAckMs = static_cast<uint32_t>(a);
  } else {
    return Fail(error, "unknown fault \"" + name + "\"");
  }
  return true;
}

bool IsValidConfig(const DeviceConfig& config) {
  // Even and non-zero: 6 passes, while 0 and 7 fail.
  return config.moduleAddress != 0 && (config.moduleAddress & 1) == 0;
}

// Checks run in a fixed order and the first failure returns with its message; nothing is
// corrected.
bool CheckConfig(const DeviceConfig& config, std::string& error) {
  if (!IsValidConfig(config)) return Fail(error, "the module address must be even and non-zero");
  if (config.name.size() > config.nameCapacity) {
    return Fail(error, "the name (" + std::to_string(config.name.size()) +
                           " bytes) is longer than the name capacity (" + std::to_string(config.nameCapacity) + ")");
  }
  std::set<uint8_t> addresses;
  for (const I2CDeviceConfig& d : config.i2cDevices) {
    // Range and single i2c-device entries share this set, so "2-8" together with "4:..." counts as
    // a duplicate at 4.
    if (!addresses.insert(d.address).second) {
      return Fail(error, "two I2C devices at address " + std::to_string(d.address));
    }
  }
  std::set<uint8_t> modules;
  for (const BusModuleConfig& m : config.busModules) {
    // A bus module may not take the router's own module address, since both answer on this link by
    // address.
    if (m.address == config.moduleAddress) {
      return Fail(error, "bus module at the device's own module address " + std::to_string(m.address));
    }
    if (!modules.insert(m.address).second)
      return Fail(error, "two bus modules at address " + std::to_string(m.address));
    // Each module's name is held to the router's name capacity, since the module has no capacity
    // of its own.
    if (m.name.size() > config.nameCapacity) {
      return Fail(error, "the name of bus module " + std::to_string(m.address) + " is longer than the name capacity");
    }
  }
  std::set<std::string> dumps;
  // The device's own dump file is entered first, so a module naming the same file also fails.
  if (!config.imageDump.empty()) dumps.insert(config.imageDump);
  for (const BusModuleConfig& m : config.busModules) {
    if (!m.imageDump.empty() && !dumps.insert(m.imageDump).second) {
      return Fail(error, "the image dump " + m.imageDump + " is given for two modules");
    }
  }
  std::set<std::pair<uint8_t, uint8_t>> slots;
  for (const SlotConfig& s : config.slots) {
    // Rechecked here because tests may fill the slots directly, not only through the slot key.
    if (s.contents.size() > s.capacity) {
      return Fail(error,
                  "slot " + std::to_string(s.store) + ":" + std::to_string(s.slot) + " holds more than its capacity");
    }
    // A slot is identified by its store and slot pair; the same slot number in two stores is fine.
    if (!slots.insert({s.store, s.slot}).second) {
      return Fail(error, "slot " + std::to_string(s.store) + ":" + std::to_string(s.slot) + " given twice");
    }
  }
  std::set<uint8_t> types;
  for (const FactoryConfig& f : config.factory) {
    if (!types.insert(f.type).second)
      return Fail(error, "factory data type " + std::to_string(f.type) + " given twice");
  }
  std::set<std::tuple<uint8_t, uint8_t, uint8_t>> options;
  for (const EntityDecl& e : config.entities) {
    const std::string text = std::to_string(e.command) + ":" + std::to_string(e.index) + ":" + std::to_string(e.option);
    // Declared options may not shadow one the device already has built in, as IsBuiltInOption
    // reports for each command, index and option.
    if (IsBuiltInOption(e.command, e.index, e.option)) return Fail(error, "entity " + text + " is built in");
    if (!options.insert({e.command, e.index, e.option}).second) return Fail(error, "entity " + text + " given twice");
  }
  return true;
}

}  // namespace vdev
