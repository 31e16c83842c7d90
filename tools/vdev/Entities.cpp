/*
 * Holds the device's entity options in one map keyed by command, index and option, and a set of
 * the entities that exist, and answers entity messages from them. The constructor fills the system
 * entity from its table and the configuration, then registers the I2C entity with no options, then
 * adds the declared options, which replace built-in ones that have the same key. Handle checks the
 * form of a request and sends a byte-payload set to SetBytes, which gathers it packet by packet in
 * series_. Other requests pass the fault, entity, option and permission checks before reaching Get
 * or Set. Every reply goes out through Answer, and errors go through SendError.
 */
#include "tools/vdev/Entities.h"

#include <algorithm>

namespace vdev {
namespace {

// The system entity's options: kind and whether they can be read and written (a call is a set without value).
struct SystemOption {
  uint8_t option;
  ValueKind kind;
  bool gettable;
  bool settable;
};

// Short names keep each table row on one line; kU32 is kInt, which ValueSize sends and reads as
// four bytes.
constexpr ValueKind kCall = ValueKind::kCall;
constexpr ValueKind kU8 = ValueKind::kByte;
constexpr ValueKind kU32 = ValueKind::kInt;
constexpr ValueKind kBytes = ValueKind::kBytes;

// clang-format off
constexpr SystemOption kSystemOptions[] = {
    {1, kU8, true, false},     // module address
    {2, kU8, true, true},      // router address
    {3, kU8, true, true},      // heartbeat interval
    {4, kU8, true, true},      // LED
    {6, kU8, true, true},      // boot slot
    {7, kU32, true, false},    // firmware version
    {8, kU8, true, false},     // model
    {9, kU32, true, false},    // serial number
    {10, kCall, false, true},  // save
    {11, kCall, false, true},  // reset
    {12, kU32, true, false},   // input voltage
    {13, kU8, true, false},    // module hardware offset
    {14, kU8, true, false},    // module base address
    {15, kU8, true, true},     // module software offset
    {16, kU8, true, false},    // router address setting
    {20, kU8, false, true},    // route to me
    {21, kU32, true, false},   // input current
    {22, kU32, true, false},   // uptime
    {23, kU32, true, false},   // maximum temperature
    {24, kCall, false, true},  // log events
    {25, kU32, true, false},   // unregulated voltage
    {26, kU32, true, false},   // unregulated current
    {27, kU32, true, false},   // temperature
    {28, kU32, true, false},   // minimum temperature
    {29, kU8, true, false},    // input power source
    {30, kU8, true, true},     // input power behaviour
    {31, kBytes, true, true},  // input power behaviour configuration (32-bit words)
    {32, kBytes, true, true},  // name
    {33, kU32, true, false},   // power limit
    {34, kU32, true, true},    // power limit maximum
    {35, kU32, true, false},   // power limit state
    {36, kCall, false, true},  // reset entity to factory defaults
    {37, kCall, false, true},  // reset device to factory defaults
    {38, kU8, true, true},     // link interface
    {40, kU32, true, false},   // hardware version
    {41, kU32, true, false},   // errors
    {42, kU8, true, true},     // LED maximum brightness
    {43, kU32, true, false},   // build
    {45, kU32, true, false},   // protocol features
};
// clang-format on

constexpr uint8_t kNameOption = 32;
constexpr uint8_t kFeaturesOption = 45;
// Option 10 of the upgrade entity (command 95), not the system entity's save option with the same
// number; IsBuiltInOption checks the command before using it.
constexpr uint8_t kUpgradeDataOption = 10;
// Protocol features: the device takes packets pooled into large writes.
constexpr uint32_t kPooledPacketsFeature = 0x80000000u;
constexpr uint8_t kPowerConfigOption = 31;
// The power behaviour configuration a device starts with: three words of 0.
constexpr size_t kPowerConfigInitialBytes = 12;

// Gives the number of bytes of a number in a reply or a set payload. Calls carry no bytes, and
// byte options travel in sequenced chunks, so both give 0. The final return covers a value outside
// the enum.
size_t ValueSize(ValueKind kind) {
  switch (kind) {
    case ValueKind::kCall:
    case ValueKind::kBytes:
      return 0;
    case ValueKind::kByte:
      return 1;
    case ValueKind::kShort:
      return 2;
    case ValueKind::kInt:
      return 4;
  }
  return 0;
}

// Reads the most significant byte first: {0x01, 0x02} with size 2 gives 0x0102. Size 0 gives 0.
uint32_t ReadValue(const uint8_t* bytes, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value = value << 8 | bytes[i];
  return value;
}

// Writes the low size bytes, most significant first: 0x12345678 with size 3 appends 0x34 0x56
// 0x78, dropping the top byte. Size 0 appends nothing.
void AppendValue(std::vector<uint8_t>& out, uint32_t value, size_t size) {
  for (size_t i = size; i > 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
}

}  // namespace

// Every command byte not listed counts as carrying entity messages, including bytes that no entity
// uses.
bool IsEntityCommand(uint8_t command) {
  switch (command) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 9:
    case 23:
    case 24:
    case 73:
    case 94:
    case 95:
    case 173:
    case 175:
      return false;
    default:
      return true;
  }
}

bool IsBuiltInOption(uint8_t command, uint8_t index, uint8_t option) {
  // Checked before the system test below, which rejects every other command.
  if (command == kUpgradeCommand && index == 0 && option == kUpgradeDataOption) return true;
  if (command != kSystemCommand || index != 0) return false;
  // A linear search of the table; declared options are not counted as built in.
  return std::any_of(std::begin(kSystemOptions), std::end(kSystemOptions),
                     [option](const SystemOption& o) { return o.option == option; });
}

// One request as the device reads it.
struct EntityModel::Request {
  uint8_t address;
  uint8_t command;
  uint8_t option;  // plain option code
  uint8_t index;   // plain index
  bool get;
  const uint8_t* payload;  // after the index byte
  size_t payloadSize;
  // Set replies carry the option with both direction bits, which is 0xC0 in the entity-message
  // form; get replies carry the plain option.
  uint8_t replyOption() const { return get ? option : static_cast<uint8_t>(option | kGetBit | kSetBit); }
};

EntityModel::EntityModel(const DeviceConfig& config) : config_(config) {
  // Each system option starts at 0 with empty bytes, unless the switch below seeds it from the
  // configuration.
  for (const SystemOption& s : kSystemOptions) {
    Option o;
    o.kind = s.kind;
    o.gettable = s.gettable;
    o.settable = s.settable;
    switch (s.option) {
      case 1:
        o.value = config.moduleAddress;
        break;
      case 2:
        o.value = config.routerAddress;
        break;
      case 7:
        o.value = config.version;
        break;
      case 8:
        o.value = config.model;
        break;
      case 9:
        o.value = config.serial;
        break;
      case kPowerConfigOption:
        // Twelve zero bytes, which are three 32-bit words, with room for sets of up to
        // kPowerConfigCapacity bytes.
        o.bytes.assign(kPowerConfigInitialBytes, 0);
        o.capacity = kPowerConfigCapacity;
        break;
      case kNameOption:
        o.bytes.assign(config.name.begin(), config.name.end());
        // Sets of the name are limited by the configured capacity, not by the length of the
        // starting name.
        o.capacity = config.nameCapacity;
        break;
      case 40:
        o.value = config.hardware;
        break;
      case 43:
        o.value = config.build;
        break;
      case kFeaturesOption:
        // The pooled-packets flag sets bit 31 on top of the configured feature bits.
        o.value = config.features | (config.pooledPackets ? kPooledPacketsFeature : 0);
        break;
      default:
        break;
    }
    AddOption(kSystemCommand, 0, s.option, o);
  }
  // The I2C entity exists without options, so HasEntity finds it while option lookups fail; HasUEI
  // handles that case separately.
  entities_.insert(uint16_t{kI2CCommand} << 8);
  for (const EntityDecl& d : config.entities) {
    Option o;
    o.kind = d.kind;
    // Declared options are readable unless they are calls, and settable through the Option
    // default.
    o.gettable = d.kind != ValueKind::kCall;
    o.subindexed = d.subindexed;
    o.value = d.value;
    // Position i of perSubindex becomes the value of subindex i; entries past 255 are not kept.
    for (size_t i = 0; i < d.perSubindex.size() && i < 256; ++i) o.perSubindex[static_cast<uint8_t>(i)] = d.perSubindex[i];
    o.bytes = d.bytes;
    // Gives room for kDeclaredBytesCapacity bytes, or for the starting bytes if they are longer,
    // so those bytes can always be set again at their own length.
    o.capacity = std::max(kDeclaredBytesCapacity, d.bytes.size());
    AddOption(d.command, d.index, d.option, o);
  }
}

void EntityModel::AddOption(uint8_t command, uint8_t index, uint8_t option, const Option& value) {
  // Assignment replaces any option already at this key, so a declared option overrides a built-in
  // one with the same command, index and option.
  options_[Key(command, index, option)] = value;
  entities_.insert(static_cast<uint16_t>(command << 8 | index));
}

void EntityModel::AddBytesSink(uint8_t command, uint8_t index, uint8_t option, size_t capacity, BytesSink sink) {
  Option o;
  o.kind = ValueKind::kBytes;
  // Not readable, and settable through the Option default, so only sets reach it, through
  // SetBytes.
  o.gettable = false;
  o.capacity = capacity;
  o.sink = std::move(sink);
  AddOption(command, index, option, o);
}

bool EntityModel::SetValue(uint8_t command, uint8_t index, uint8_t option, uint32_t value) {
  const auto found = options_.find(Key(command, index, option));
  if (found == options_.end() || found->second.kind == ValueKind::kBytes) return false;
  found->second.value = value;
  // Dropping the per-subindex values makes every subindex read the new value.
  found->second.perSubindex.clear();
  return true;
}

bool EntityModel::HasEntity(uint8_t command, uint8_t index) const {
  return entities_.count(static_cast<uint16_t>(command << 8 | index)) != 0;
}

std::optional<uint8_t> EntityModel::FaultCode(uint8_t command, uint8_t option) const {
  for (const Faults::OptionError& e : config_.faults.optionErrors) {
    // The first configured error for this command and option wins; the index is not compared.
    if (e.command == command && e.option == option) return e.code;
  }
  return std::nullopt;
}

void EntityModel::SendError(const Request& r, uint8_t code, Answer& answer) const {
  std::vector<uint8_t> data = {r.command, r.replyOption(), static_cast<uint8_t>(r.index | kErrorIndexBit)};
  // With errorNoCode the error goes out as three bytes with no code; errorReplies counts it either
  // way.
  if (config_.faults.errorNoCode) {
    ++answer.faultsPlayed;
  } else {
    data.push_back(code);
  }
  answer.Send(r.address, data);
  ++answer.errorReplies;
}

void EntityModel::Handle(const Packet& packet, Answer& answer) {
  if (packet.dataSize < 3) {
    answer.ignored = true;
    return;
  }
  const uint8_t optionByte = packet.data[1];
  const uint8_t indexByte = packet.data[2];
  const uint8_t direction = optionByte & (kGetBit | kSetBit);
  // A request is a get or a set, never both, and its index byte carries the host's bit and nothing else: packets
  // of another form (stream samples, replies looped back) are not requests.
  if ((direction != kGetBit && direction != kSetBit) ||
      (indexByte & (kHostIndexBit | kStreamIndexBit | kErrorIndexBit)) != kHostIndexBit) {
    answer.ignored = true;
    return;
  }
  // The payload starts after the index byte. Example: {3, 0x82, 0x20, 5} is a set of option 2,
  // index 0 of the system entity, with payload {5}, which sets the router address to 5.
  Request r{packet.address,
            packet.data[0],
            static_cast<uint8_t>(optionByte & kOptionMask),
            static_cast<uint8_t>(indexByte & kIndexMask),
            direction == kGetBit,
            packet.data + 3,
            size_t{packet.dataSize} - 3};

  const auto found = options_.find(Key(r.command, r.index, r.option));
  // The packets of a byte-payload set are answered once, after the last one, whatever the answer is.
  if (!r.get && found != options_.end() && found->second.kind == ValueKind::kBytes) {
    // SetBytes counts the request and checks the faults itself, once the last packet has arrived,
    // so neither is done here for each packet.
    SetBytes(r, found->second, answer);
    return;
  }
  ++answer.entityRequests;
  // A configured error is answered before the entity checks, so it also hits options that do not
  // exist.
  if (const auto code = FaultCode(r.command, r.option)) {
    ++answer.faultsPlayed;
    SendError(r, *code, answer);
    return;
  }
  // The checks run in order (entity, then option, then permission), and the first one that fails
  // chooses the error.
  if (!HasEntity(r.command, r.index)) return SendError(r, kErrInvalidEntity, answer);
  if (found == options_.end()) return SendError(r, kErrInvalidOption, answer);
  Option& option = found->second;
  if (r.get ? !option.gettable : !option.settable) return SendError(r, kErrPermission, answer);
  if (r.get) {
    Get(r, option, answer);
  } else {
    Set(r, option, answer);
  }
}

void EntityModel::Get(const Request& r, Option& option, Answer& answer) const {
  // A get carries nothing, or the subindex. A get of an option without subindices may carry one byte, which
  // is passed over (a host may send its value record's byte along).
  if (option.subindexed && r.payloadSize < 1) return SendError(r, kErrShortCommand, answer);
  if (r.payloadSize > 1) return SendError(r, kErrSize, answer);

  // The reply header carries the plain option, without direction bits.
  const std::vector<uint8_t> header = {r.command, r.option, r.index};
  if (option.kind == ValueKind::kBytes) {
    // bytesShort sends the header alone, with no data and no sequence byte.
    if (config_.faults.bytesShort) {
      ++answer.faultsPlayed;
      answer.Send(r.address, header);
      return;
    }
    const std::vector<uint8_t>& value = option.bytes;
    size_t sent = 0;
    uint32_t counter = 0;
    // A do-while loop, so an empty value still goes out as one packet with sequence byte 0.
    // Example: 50 bytes in chunks of 24 give packets of 24, 24 and 2 bytes, with sequence bytes
    // 0x80, 0x81 and 0x02.
    do {
      const size_t chunk = std::min(kBytesPerPacket, value.size() - sent);
      const bool more = sent + chunk < value.size();
      uint8_t sequence = static_cast<uint8_t>(counter & kSequenceMask);
      // bytesSequenceSkip gives the second packet counter 2 instead of 1.
      if (counter == 1 && config_.faults.bytesSequenceSkip) {
        sequence = 2;
        ++answer.faultsPlayed;
      }
      std::vector<uint8_t> data = header;
      data.insert(data.end(), value.begin() + static_cast<std::ptrdiff_t>(sent),
                  value.begin() + static_cast<std::ptrdiff_t>(sent + chunk));
      data.push_back(static_cast<uint8_t>((more ? kMoreBit : 0) | sequence));
      answer.Send(r.address, data);
      sent += chunk;
      ++counter;
    } while (sent < value.size());
    return;
  }

  // A subindex whose value was never set falls back to value. A one-byte payload sent to an option
  // without subindices is never read.
  uint32_t value = option.value;
  if (option.subindexed) {
    const auto it = option.perSubindex.find(r.payload[0]);
    if (it != option.perSubindex.end()) value = it->second;
  }
  // Every matching value fault is applied and counted, so the last matching one in the list
  // decides the value.
  for (const Faults::OptionValue& f : config_.faults.optionValues) {
    if (f.command == r.command && f.option == r.option) {
      ++answer.faultsPlayed;
      value = f.value;
    }
  }
  std::vector<uint8_t> data = header;
  for (const Faults::OptionRef& f : config_.faults.replySize6) {
    if (f.command == r.command && f.option == r.option) {
      // Three value bytes: a data size that announces no kind.
      ++answer.faultsPlayed;
      // The header plus three bytes makes six data bytes.
      AppendValue(data, value, 3);
      answer.Send(r.address, data);
      return;
    }
  }
  // Only the low bytes for the kind are sent, so a byte option holding 0x1FF replies 0xFF.
  AppendValue(data, value, ValueSize(option.kind));
  answer.Send(r.address, data);
}

void EntityModel::Set(const Request& r, Option& option, Answer& answer) {
  // The payload is the subindex byte, if there is one, followed by the value. A subindexed int
  // option needs exactly 5 bytes, and a call needs none.
  const size_t expected = (option.subindexed ? 1 : 0) + ValueSize(option.kind);
  if (r.payloadSize < expected) return SendError(r, kErrShortCommand, answer);
  if (r.payloadSize > expected) return SendError(r, kErrSize, answer);

  std::vector<uint8_t> data = {r.command, r.replyOption(), r.index};
  if (option.kind == ValueKind::kCall) {
    // Calls store nothing, and their acknowledgement carries no value.
    ++answer.calls;
    answer.Send(r.address, data);
    return;
  }
  const uint8_t* valueBytes = r.payload + (option.subindexed ? 1 : 0);
  const uint32_t value = ReadValue(valueBytes, ValueSize(option.kind));
  if (option.subindexed) {
    // A subindexed set changes only that subindex; the others keep reading value.
    option.perSubindex[r.payload[0]] = value;
  } else {
    option.value = value;
  }
  // The reply carries the value now held.
  AppendValue(data, value, ValueSize(option.kind));
  answer.Send(r.address, data);
}

void EntityModel::SetBytes(const Request& r, Option& option, Answer& answer) {
  if (r.payloadSize < 1) {
    // No sequence byte: not a byte-payload packet at all. Whatever was being received is given up.
    series_.active = false;
    ++answer.entityRequests;
    return SendError(r, kErrShortCommand, answer);
  }
  // The last payload byte is the sequence byte. Example: 30 bytes arrive as 24 data bytes followed
  // by 0x80, then 6 data bytes followed by 0x01.
  const uint8_t last = r.payload[r.payloadSize - 1];
  const uint8_t sequence = last & kSequenceMask;
  const bool more = (last & kMoreBit) != 0;
  const bool sameOption =
      series_.active && series_.command == r.command && series_.index == r.index && series_.option == r.option;
  // Counter 0 starts a new set, unless it is the counter's wrap after 127 in a long one.
  if (!sameOption || (sequence == 0 && series_.expected != 0)) {
    series_ = Series{};
    series_.active = true;
    series_.command = r.command;
    series_.index = r.index;
    series_.option = r.option;
  }
  // Only the first error is kept. After it the data is dropped, and later packets are read only
  // for their sequence byte and more bit.
  if (series_.failure == 0 && sequence != series_.expected) {
    series_.failure = kErrPacket;
    series_.data.clear();
  }
  // expected follows the counter received, even after a mismatch. (127 + 1) & 0x7F gives 0, the
  // wrap that the test above lets continue.
  series_.expected = static_cast<uint8_t>((sequence + 1) & kSequenceMask);
  const size_t chunk = r.payloadSize - 1;
  if (series_.failure == 0) {
    // Exceeding the capacity drops everything gathered so far; the set is still answered only
    // after its last packet.
    if (series_.data.size() + chunk > option.capacity) {
      series_.failure = kErrOverrun;
      series_.data.clear();
    } else {
      series_.data.insert(series_.data.end(), r.payload, r.payload + chunk);
    }
  }
  // A packet with the more bit set gets no reply.
  if (more) return;

  // The series ends here whatever the answer, so the next packet for this option starts afresh.
  series_.active = false;
  ++answer.entityRequests;
  // The reply goes into its own Answer, so its single packet can be sent now or held back; its
  // counters are merged below.
  Answer reply;
  if (const auto code = FaultCode(r.command, r.option)) {
    ++answer.faultsPlayed;
    SendError(r, *code, reply);
  } else if (series_.failure != 0) {
    SendError(r, series_.failure, reply);
  } else if (option.sink) {
    // A sink takes the payload in place of bytes, which keeps its old contents; a non-zero code
    // becomes the error reply.
    const uint8_t code = option.sink(series_.data);
    series_.data.clear();
    if (code != 0) {
      SendError(r, code, reply);
    } else {
      reply.Send(r.address, {r.command, r.replyOption(), r.index});
    }
  } else {
    // Without a sink, the payload replaces the stored bytes.
    option.bytes = std::move(series_.data);
    reply.Send(r.address, {r.command, r.replyOption(), r.index});
  }
  answer.errorReplies += reply.errorReplies;
  answer.faultsPlayed += reply.faultsPlayed;
  // slowBytesAckMs holds the acknowledgement back as answer.later, to go out after that many
  // milliseconds.
  if (config_.faults.slowBytesAckMs) {
    ++answer.faultsPlayed;
    answer.hasLater = true;
    // Each branch above called Send exactly once, and that packet is the one taken from reply.now.
    answer.later = reply.now.front();
    answer.laterMs = *config_.faults.slowBytesAckMs;
  } else {
    answer.now.push_back(reply.now.front());
  }
}

uint8_t EntityModel::HasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const {
  // Flags 0 only asks whether the option exists. The get bit or the set bit also asks for that
  // permission, and any other combination, both bits included, gives kErrParam.
  if (flags != 0 && flags != kGetBit && flags != kSetBit) return kErrParam;
  if (!HasEntity(command, index)) return kErrInvalidEntity;
  const auto found = options_.find(Key(command, index, option));
  if (found == options_.end()) {
    // The I2C entity's transfers are not options; asked for any option, it answers that it is there.
    return command == kI2CCommand ? 0 : kErrInvalidOption;
  }
  if (flags == kGetBit && !found->second.gettable) return kErrPermission;
  if (flags == kSetBit && !found->second.settable) return kErrPermission;
  return 0;
}

uint8_t EntityModel::ClassQuantity(uint8_t command) const {
  // Entities sort by command << 8 | index, so the range from index 0 to 0xFF counts one command's
  // instances. With no declared entities, command 3 gives 1.
  const auto first = entities_.lower_bound(static_cast<uint16_t>(command << 8));
  const auto end = entities_.upper_bound(static_cast<uint16_t>(command << 8 | 0xFF));
  return static_cast<uint8_t>(std::distance(first, end));
}

uint8_t EntityModel::SubClassQuantity(uint8_t command, uint8_t index) const {
  // Counts the options under one command and index, using key order. With no declared options, the
  // system entity gives 39 and the I2C entity gives 0.
  const auto first = options_.lower_bound(Key(command, index, 0));
  const auto end = options_.upper_bound(Key(command, index, 0xFF));
  return static_cast<uint8_t>(std::distance(first, end));
}

std::optional<uint32_t> EntityModel::Value(uint8_t command, uint8_t index, uint8_t option, uint8_t subindex) const {
  const auto found = options_.find(Key(command, index, option));
  if (found == options_.end()) return std::nullopt;
  // Looks up the subindex for any option. When it was never set, or the option has no subindices,
  // value is returned.
  const auto it = found->second.perSubindex.find(subindex);
  return it != found->second.perSubindex.end() ? it->second : found->second.value;
}

std::optional<std::vector<uint8_t>> EntityModel::Bytes(uint8_t command, uint8_t index, uint8_t option) const {
  const auto found = options_.find(Key(command, index, option));
  // Only byte options answer here. An option with a sink never stores its sets, so its bytes stay
  // as they started.
  if (found == options_.end() || found->second.kind != ValueKind::kBytes) return std::nullopt;
  return found->second.bytes;
}

std::vector<EntityModel::Streamable> EntityModel::StreamableOptions(uint8_t command, uint8_t index,
                                                                    uint8_t option) const {
  std::vector<Streamable> found;
  // Walking the whole map yields the results already in command, index, option order.
  for (const auto& [key, o] : options_) {
    // Unpacks the key: command in bits 16-23, index in bits 8-15, option in bits 0-7.
    const auto c = static_cast<uint8_t>(key >> 16), i = static_cast<uint8_t>(key >> 8), p = static_cast<uint8_t>(key);
    if ((command != 0xFF && c != command) || (index != 0xFF && i != index) || (option != 0xFF && p != option)) continue;
    // Calls and byte payloads are not numbers, and unreadable options are left out.
    if (!o.gettable || o.kind == ValueKind::kCall || o.kind == ValueKind::kBytes) continue;
    const auto sub0 = o.perSubindex.find(0);
    found.push_back({c, i, p, o.kind, o.subindexed, o.subindexed && sub0 != o.perSubindex.end() ? sub0->second : o.value});
  }
  return found;
}

}  // namespace vdev
