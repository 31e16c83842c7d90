// The device's own names for the numbers of the link protocol, and the answer record its parts fill.
//
// The host library has its own copy of these numbers; the two are kept apart on purpose (see Framing.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/vdev/Framing.h"

namespace vdev {

// Command bytes (data byte 0).
constexpr uint8_t kHeartbeatCommand = 0;
constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kSlotCommand = 4;
constexpr uint8_t kI2CCommand = 8;
constexpr uint8_t kEchoCommand = 23;
constexpr uint8_t kInfoCommand = 73;
constexpr uint8_t kFactoryCommand = 0x5E;
constexpr uint8_t kUpgradeCommand = 95;
constexpr uint8_t kStreamCommand = 93;  // stream control (README: streams)

// Entity messages: option byte (data byte 1) and index byte (data byte 2).
constexpr uint8_t kOptionMask = 0x3F;
constexpr uint8_t kGetBit = 0x40;
constexpr uint8_t kSetBit = 0x80;
constexpr uint8_t kIndexMask = 0x1F;
constexpr uint8_t kHostIndexBit = 0x20;    // set by the host in every request
constexpr uint8_t kStreamIndexBit = 0x40;  // device's own stream packets; never in a request
constexpr uint8_t kErrorIndexBit = 0x80;   // error reply
// Byte payloads: at most 24 bytes a packet, then the sequence byte (bits 0-6 counter, bit 7 more follow).
constexpr size_t kBytesPerPacket = 24;
constexpr uint8_t kSequenceMask = 0x7F;
constexpr uint8_t kMoreBit = 0x80;

// Error codes the device sends (the numbering every host on this link uses).
enum ErrorCode : uint8_t {
  kErrParam = 2,
  kErrNotFound = 3,
  kErrBusy = 5,
  kErrMode = 7,
  kErrEOF = 10,
  kErrPermission = 12,
  kErrSize = 14,
  kErrOverrun = 15,
  kErrPacket = 24,
  kErrShortCommand = 27,
  kErrInvalidEntity = 28,
  kErrInvalidOption = 29,
  kErrResource = 30,
};

// How a packet makes the device (or a module behind it) restart: it goes away for its restart time after the
// replies of the packet are out, and comes back answering as before.
enum class Restart : uint8_t {
  kNone,
  kLoader,      // into the boot loader (upgrade LOAD)
  kReboot,      // into the firmware it holds (upgrade REBOOT)
  kCrash,       // a fault broke the link mid-transfer; the device comes back where it was, the transfer lost
  kRebootOld,   // REBOOT, but the device comes back in the firmware it had before (its version and build stay)
  kPowerCycle,  // the power was cut: as kCrash, but not caused by a packet
};

// What one part of the device makes of one packet: replies to send now, possibly one to send later, and what
// to count. A part fills it; the device sends and counts.
struct Answer {
  std::vector<Packet> now;
  bool hasLater = false;
  Packet later;  // sent laterMs after the last packet of the request (slow-bytes-ack)
  uint32_t laterMs = 0;
  uint32_t entityRequests = 0;  // entity gets and sets answered (a byte-payload set once, at its end)
  uint32_t calls = 0;           // sets without value (triggers) carried out
  uint32_t errorReplies = 0;
  uint32_t faultsPlayed = 0;
  uint32_t loaderBlocks = 0;    // loader blocks opened (PREPARE while the firmware runs)
  uint32_t firmwareWrites = 0;  // firmware units committed (WRITE)
  bool ignored = false;         // the packet is not one the part answers
  Restart restart = Restart::kNone;
  bool gone = false;  // with restart: the device never comes back
  bool hasAfterRestart = false;
  Packet afterRestart;  // with restart: sent once the device is back and hears the host
  uint32_t stallMs = 0;  // the device is busy: its next answer (to this packet or a later one) comes this late
  std::string event;     // a line for the device's events file; empty: none

  void Send(uint8_t address, const std::vector<uint8_t>& data) { now.push_back(MakePacket(address, data)); }
};

}  // namespace vdev
