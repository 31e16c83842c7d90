/*
 * Each datagram is judged in a fixed order: its form, then its time, then its network, then
 * whether its device is already taken, then whether the search is full. Only a datagram that
 * passes every check adds its serial number to the taken set and fills the caller's spec, so a
 * datagram that is turned away never uses up one of the search's answers.
 */
#include "devlib/common/aDiscoveryAnswers.h"

#include <algorithm>

namespace {

// 127.0.0.0/8 in network order, whatever the host's order.
bool IsLoopbackAddress(uint32_t address) {
  const auto* octets = reinterpret_cast<const uint8_t*>(&address);
  return octets[0] == 127;
}

bool SameNetwork(uint32_t a, uint32_t b, uint32_t netmask) {
  return (a & netmask) == (b & netmask);
}

}  // namespace

bool aDiscoveryAnswerSieve::fromAskedNetwork(const aDiscoveryArrival& arrival) const {
  const uint32_t source = arrival.source;
  // Zero, broadcast and loopback sources are refused even when only the default interface was
  // asked.
  if (source == 0 || source == 0xFFFFFFFFu || IsLoopbackAddress(source)) return false;
  if (question_.defaultInterfaceOnly) return true;
  const bool throughLoopback = std::find(question_.loopbacks.begin(), question_.loopbacks.end(),
                                         arrival.interfaceIndex) != question_.loopbacks.end();
  for (const aDiscoveryAskedInterface& asked : question_.asked) {
    if (throughLoopback) {
      // Sent by this host: only from the address of an interface that was asked.
      if (source == asked.address) return true;
      continue;
    }
    // An unknown arriving interface (index 0) is checked against the network of every asked
    // interface.
    if (arrival.interfaceIndex != 0 && arrival.interfaceIndex != asked.index) continue;
    if (SameNetwork(source, asked.address, asked.netmask)) return true;
  }
  return false;
}

aDiscoveryVerdict aDiscoveryAnswerSieve::sift(const aDiscoveryArrival& arrival, linkSpec* spec) {
  linkSpec made;
  if (arrival.bytes == nullptr || arrival.length != aDISCOVERY_TCPIP_RECORD_SIZE ||
      aDiscovery_SpecFromTCPIPAnswer(arrival.bytes, arrival.length, arrival.source, &made) != aErrNone) {
    return aDiscoveryVerdict::kNotARecord;
  }
  if (!asked_ || arrival.arrivedNs < question_.askedNs) return aDiscoveryVerdict::kBeforeQuestion;
  if (!fromAskedNetwork(arrival)) return aDiscoveryVerdict::kNotAsked;
  if (serials_.count(made.serialNumber) != 0) return aDiscoveryVerdict::kRepeated;
  // This check comes after the repeat check, so a full search still reports a device it already
  // took as kRepeated.
  if (full()) return aDiscoveryVerdict::kFull;
  serials_.insert(made.serialNumber);
  if (spec != nullptr) *spec = made;
  return aDiscoveryVerdict::kTaken;
}
