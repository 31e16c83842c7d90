// Datagrams on the TCPIP discovery answer port, as a search sifts them: each one of any length, from a
// source, through an interface and at a time the input picks. Whatever comes, a search takes only whole
// records that arrived after its question through an asked interface from that interface's network, each
// serial number once, no more than its limit, and the spec it makes carries the datagram's source.
//
// Input: a sequence of datagrams, each 4 header bytes (length 0..31, interface 0..7, source pick, time
// pick) and then its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>

#include "devlib/common/aDiscoveryAnswers.h"
#include "fuzz/FuzzSupport.h"

namespace {

// 10.77.0.1/24 through interface 3, 192.168.5.7/16 through 4; 1 is loopback. Asked at time 1000.
aDiscoveryQuestion Question() {
  auto ip = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint32_t value;
    const uint8_t octets[4] = {a, b, c, d};
    std::memcpy(&value, octets, sizeof value);
    return value;
  };
  aDiscoveryQuestion question;
  question.asked = {{3, ip(10, 77, 0, 1), ip(255, 255, 255, 0)}, {4, ip(192, 168, 5, 7), ip(255, 255, 0, 0)}};
  question.loopbacks = {1};
  question.askedNs = 1000;
  return question;
}

uint32_t Source(uint8_t pick) {
  // Mostly addresses of the asked networks, the host's own and loopback's; sometimes anything.
  const uint8_t octets[8][4] = {{10, 77, 0, 9},  {10, 77, 0, 1},  {192, 168, 200, 1}, {192, 168, 5, 7},
                                {127, 0, 0, 1}, {10, 78, 0, 9}, {0, 0, 0, 0},      {255, 255, 255, 255}};
  uint32_t value;
  std::memcpy(&value, octets[pick % 8], sizeof value);
  if (pick >= 200) value ^= static_cast<uint32_t>(pick) * 0x01010101u;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t limit = 1 + (size % 5);
  aDiscoveryAnswerSieve sieve(limit);
  const aDiscoveryQuestion question = Question();
  std::set<uint32_t> taken;
  size_t at = 0;
  bool asked = false;
  while (at + 4 <= size) {
    const size_t length = data[at] % 32;
    const uint32_t interfaceIndex = data[at + 1] % 8;
    const uint32_t source = Source(data[at + 2]);
    const int64_t arrived = 990 + data[at + 3];
    at += 4;
    const size_t available = size - at < length ? size - at : length;
    if (!asked && data[at - 4] >= 128) {
      sieve.setQuestion(question);
      asked = true;
    }
    const aDiscoveryArrival arrival = {data + at, available, source, interfaceIndex, arrived};
    at += available;
    linkSpec spec;
    const aDiscoveryVerdict verdict = sieve.sift(arrival, &spec);
    if (verdict != aDiscoveryVerdict::kTaken) continue;
    FUZZ_CHECK(asked);
    FUZZ_CHECK(available == aDISCOVERY_TCPIP_RECORD_SIZE);
    FUZZ_CHECK(arrived >= question.askedNs);
    FUZZ_CHECK(spec.type == TCPIP);
    FUZZ_CHECK(spec.t.ip.ipAddress == source);
    FUZZ_CHECK(taken.insert(spec.serialNumber).second);
    FUZZ_CHECK(taken.size() <= limit);
  }
  FUZZ_CHECK(sieve.taken() == taken.size());
  return 0;
}
