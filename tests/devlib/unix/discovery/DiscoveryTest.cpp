// Discovery's parts that need no network: the answer record, which datagrams are taken as answers, address text, the transports that find
// nothing, and the multicast handle's checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devlib/common/aDiscovery.h"
#include "devlib/common/aDiscoveryAnswers.h"
#include "devlib/common/aDiscoveryInternal.h"

namespace {

// Turns dotted text into the network-order value the discovery calls take. The result of inet_pton
// is ignored, so unparsable text would give 0.0.0.0.
uint32_t Ip(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

// This callback counts its calls in the int behind data, marks each spec as found and always asks
// the search to go on.
bool CountCall(const linkSpec*, bool* found, void* data) {
  ++*static_cast<int*>(data);
  *found = true;
  return true;
}

TEST(DiscoveryAddressText, DottedTextNeedsSixteenBytes) {
  struct Case {
    const char* address;
    size_t size;
    std::string text;  // empty: nothing written, 0 returned
  };
  const std::vector<Case> cases = {
      {"255.255.255.255", 16, "255.255.255.255"},
      {"255.255.255.255", 15, ""},
      {"10.77.0.2", 15, ""},
      {"10.77.0.2", 16, "10.77.0.2"},
      {"0.0.0.0", 64, "0.0.0.0"},
      {"127.0.0.1", 16, "127.0.0.1"},
      {"1.2.3.4", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " into " + std::to_string(c.size));
    // One byte past size is also filled with 'x', so a write beyond the stated size would show.
    std::vector<char> buffer(c.size + 1, 'x');
    const size_t length = aDiscovery_ConvertIPv4Interface(Ip(c.address), buffer.data(), c.size);
    EXPECT_EQ(length, c.text.size());
    if (c.text.empty()) {
      EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(c.size + 1, 'x')) << "buffer untouched";
    } else {
      EXPECT_STREQ(buffer.data(), c.text.c_str());
    }
  }
  // A null buffer returns 0 even when the size is large enough.
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Ip("1.2.3.4"), nullptr, 16), 0u);
}

TEST(DiscoveryAnswerRecord, FieldsComeFromTheRecordAndTheSource) {
  // module 0x08, port 0x1F90 (8080), serial 0x40F5849A, model 0x11; the unused bytes carry noise that must not
  // leak into the spec.
  const uint8_t record[16] = {0xEE, 0x08, 0x90, 0x1F, 0x9A, 0x84, 0xF5, 0x40,
                              0xEE, 0xEE, 0xEE, 0xEE, 0x11, 0xEE, 0xEE, 0xEE};
  linkSpec spec;
  // The 0xCC fill makes any field the parser leaves unset stand out.
  std::memset(&spec, 0xCC, sizeof spec);
  ASSERT_EQ(aDiscovery_SpecFromTCPIPAnswer(record, sizeof record, Ip("10.77.0.2"), &spec), aErrNone);
  EXPECT_EQ(spec.type, TCPIP);
  EXPECT_EQ(spec.serialNumber, 0x40F5849Au);
  // The router fields repeat the device's own serial number and module address.
  EXPECT_EQ(spec.routerSerialNumber, 0x40F5849Au);
  EXPECT_EQ(spec.moduleAddress, 8u);
  EXPECT_EQ(spec.routerAddress, 8u);
  EXPECT_EQ(spec.model, 0x11u);
  // The IP address comes from the datagram's source, not from the record.
  EXPECT_EQ(spec.t.ip.ipAddress, Ip("10.77.0.2"));
  EXPECT_EQ(spec.t.ip.ipPort, 8080);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&spec);
  // Everything from byte 30 to the end of the spec is cleared, so none of the 0xCC fill survives
  // there.
  for (size_t i = 30; i < sizeof spec; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  // The port name shares storage with the IP fields, and after parsing it is still terminated
  // within its size.
  EXPECT_LT(strnlen(spec.t.serial.portName, aLINKSPEC_PORTNAME_SIZE), size_t{aLINKSPEC_PORTNAME_SIZE});
}

// Only a datagram of exactly 16 bytes is parsed. Shorter and longer lengths both get aErrSize and
// leave every byte of the spec as it was.
TEST(DiscoveryAnswerRecord, OnlyAWholeRecordIsRead) {
  std::vector<uint8_t> bytes(64, 0x01);
  for (size_t length : {0, 1, 12, 15, 17, 20, 64}) {
    SCOPED_TRACE(length);
    linkSpec spec;
    std::memset(&spec, 0xCC, sizeof spec);
    EXPECT_EQ(aDiscovery_SpecFromTCPIPAnswer(bytes.data(), length, Ip("10.0.0.1"), &spec), aErrSize);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&spec);
    for (size_t i = 0; i < sizeof spec; ++i) ASSERT_EQ(raw[i], 0xCC) << "spec touched at " << i;
  }
  linkSpec spec;
  // A null record or a null spec gets aErrParam.
  EXPECT_EQ(aDiscovery_SpecFromTCPIPAnswer(nullptr, 16, 0, &spec), aErrParam);
  EXPECT_EQ(aDiscovery_SpecFromTCPIPAnswer(bytes.data(), 16, 0, nullptr), aErrParam);
}

// What a callback sees of each spec a scan reports, and what its answers do to the scan.
struct Seen {
  std::vector<size_t> portNameLengths;
  std::vector<uint32_t> serials;
  int setFoundEvery = 1;  // sets the found flag on every n-th call
  // The callback returns false from the stopAfter-th call on.
  size_t stopAfter = SIZE_MAX;
};

// strnlen is bounded so that an unterminated port name is never read past its array. found is set
// when the call count is a multiple of setFoundEvery.
bool Look(const linkSpec* spec, bool* found, void* data) {
  Seen* seen = static_cast<Seen*>(data);
  seen->portNameLengths.push_back(strnlen(spec->t.serial.portName, aLINKSPEC_PORTNAME_SIZE));
  seen->serials.push_back(spec->serialNumber);
  *found = seen->serials.size() % seen->setFoundEvery == 0;
  return seen->serials.size() < seen->stopAfter;
}

TEST(DiscoveryReport, EverySpecHandedOnHasATerminatedPortName) {
  // A spec whose bytes came from the network may fill its port name to the end.
  linkSpec fromWire;
  // Every byte is 'A', so the port name has no terminator at all.
  std::memset(&fromWire, 'A', sizeof fromWire);
  fromWire.serialNumber = 7;
  Seen seen;
  aDiscoveryTally tally = {Look, &seen, 0, false};
  EXPECT_TRUE(aDiscovery_Report(&tally, &fromWire));
  ASSERT_EQ(seen.portNameLengths.size(), 1u);
  // The callback got a copy whose last port-name byte was terminated, giving a length of one less
  // than the size.
  EXPECT_EQ(seen.portNameLengths[0], size_t{aLINKSPEC_PORTNAME_SIZE - 1});
  EXPECT_EQ(seen.serials[0], 7u);
  EXPECT_EQ(fromWire.t.serial.portName[aLINKSPEC_PORTNAME_SIZE - 1], 'A') << "the reporter's own spec is left alone";
}

// Trace with found on every 2nd call and a stop at the 5th: calls 2 and 4 set found, so matches is
// 2. Call 5 returns false, so Report returned true four times. Serials 6 to 8 are never handed on.
TEST(DiscoveryReport, MatchesAreTheCallsThatSetFoundAndAStopIsFinal) {
  linkSpec spec{};
  Seen seen;
  seen.setFoundEvery = 2;
  seen.stopAfter = 5;
  aDiscoveryTally tally = {Look, &seen, 0, false};
  int goOn = 0;
  for (uint32_t serial = 1; serial <= 8; ++serial) {
    spec.serialNumber = serial;
    if (aDiscovery_Report(&tally, &spec)) ++goOn;
  }
  EXPECT_EQ(goOn, 4);
  EXPECT_EQ(seen.serials, (std::vector<uint32_t>{1, 2, 3, 4, 5})) << "nothing is handed on after the stop";
  EXPECT_EQ(tally.matches, 2u);
  EXPECT_TRUE(tally.stopped);
}

TEST(DiscoveryEnumerate, TransportsWithoutASearchFindNothing) {
  // INVALID, SERIAL, the out-of-range 5 and all ones have no search. Each returns 0 without any
  // callback, and the Find calls return null.
  for (uint32_t type : {uint32_t{INVALID}, uint32_t{SERIAL}, 5u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(type);
    int calls = 0;
    EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(type), CountCall, &calls, Ip("127.0.0.1")), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(aDiscovery_FindFirstModule(static_cast<linkType>(type), 0), nullptr);
    EXPECT_EQ(aDiscovery_FindModule(static_cast<linkType>(type), 0x40F5849A, 0), nullptr);
  }
  // Without a callback nothing is searched.
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, nullptr, 0), 0);
  // A null callback returns 0 before any search, even for TCPIP.
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, nullptr, nullptr, 0), 0);
  EXPECT_EQ(aDiscovery_Enumerate_VelnetModules(nullptr, nullptr, 0), 0);
}

TEST(DiscoveryInterfaces, NoArrayNoAddresses) {
  // A null array or a zero capacity returns 0, and the array is left untouched.
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 50), 0u);
  uint32_t one = 0xDEADBEEF;
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(&one, 0), 0u);
  EXPECT_EQ(one, 0xDEADBEEFu);
}

TEST(MulticastHandle, NullAndForeignHandlesAreRefused) {
  uint8_t byte = 0;
  // The multicast calls report -2 for a null handle and for a pointer to a null handle.
  EXPECT_EQ(aMulticast_Send(nullptr, &byte, 1), -2);
  EXPECT_EQ(aMulticast_Receive(nullptr, &byte, 1), -2);
  EXPECT_EQ(aMulticast_Destroy(nullptr), -2);
  aMulticast* none = nullptr;
  EXPECT_EQ(aMulticast_Destroy(&none), -2);

  // A record without the magic (here: zeroed memory posing as a handle) is never used.
  alignas(16) uint8_t fake[256] = {};
  aMulticast* foreign = reinterpret_cast<aMulticast*>(fake);
  EXPECT_EQ(aMulticast_Send(foreign, &byte, 1), -2);
  EXPECT_EQ(aMulticast_Receive(foreign, &byte, 1), -2);
  EXPECT_EQ(aMulticast_Destroy(&foreign), -2);
  // Destroy still nulls the caller's pointer after refusing a foreign record.
  EXPECT_EQ(foreign, nullptr);
}

}  // namespace

// Which datagrams a search takes as answers. The search asked at t = 1000 s through interface 3 (10.77.0.1/24)
// and interface 4 (192.168.5.7/16); interface 1 is loopback. Each case is one datagram on a fresh sieve,
// unless it follows the cases before it (`then`).
TEST(DiscoveryAnswerSieve, OnlyAnswersToThisQuestionFromTheAskedNetworksOnceEach) {
  // The question time in nanoseconds is 1000 s. Arrival times are compared with it, and an arrival
  // at exactly that time counts.
  constexpr int64_t kAsked = 1000000000000;
  aDiscoveryQuestion question;
  // Each asked entry holds an interface index, the host's address on it and its netmask.
  question.asked = {{3, Ip("10.77.0.1"), Ip("255.255.255.0")}, {4, Ip("192.168.5.7"), Ip("255.255.0.0")}};
  question.loopbacks = {1};
  question.askedNs = kAsked;
  // Builds a 16-byte record with fixed module and port bytes and the serial little-endian in bytes
  // 4 to 7.
  auto record = [](uint32_t serial) {
    std::vector<uint8_t> bytes(16, 0);
    bytes[1] = 6;
    bytes[2] = 0x90;
    bytes[3] = 0x1F;
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(serial >> (8 * i));
    return bytes;
  };
  using V = aDiscoveryVerdict;
  struct Case {
    const char* what;
    bool then;  // on the sieve of the case before
    std::vector<uint8_t> bytes;
    size_t length;  // the datagram's whole length
    const char* source;
    uint32_t index;
    int64_t arrivedNs;
    V verdict;
  };
  const std::vector<Case> cases = {
      {"an answer on its interface", false, record(0x11), 16, "10.77.0.9", 3, kAsked + 5, V::kTaken},
      {"the same device again", true, record(0x11), 16, "10.77.0.9", 3, kAsked + 9, V::kRepeated},
      {"the same device on the other interface", true, record(0x11), 16, "192.168.200.1", 4, kAsked + 9,
       V::kRepeated},
      {"another device", true, record(0x12), 16, "192.168.200.1", 4, kAsked + 9, V::kTaken},
      {"at the very moment of asking", false, record(0x11), 16, "10.77.0.9", 3, kAsked, V::kTaken},
      {"queued before the question", false, record(0x11), 16, "10.77.0.9", 3, kAsked - 1, V::kBeforeQuestion},
      {"a longer datagram", false, record(0x11), 20, "10.77.0.9", 3, kAsked + 5, V::kNotARecord},
      {"a shorter datagram", false, record(0x11), 12, "10.77.0.9", 3, kAsked + 5, V::kNotARecord},
      {"another network on an asked interface", false, record(0x11), 16, "10.78.0.9", 3, kAsked + 5, V::kNotAsked},
      {"an asked network through the wrong interface", false, record(0x11), 16, "10.77.0.9", 4, kAsked + 5,
       V::kNotAsked},
      {"through an interface not asked", false, record(0x11), 16, "10.77.0.9", 7, kAsked + 5, V::kNotAsked},
      {"this host's own asked address, through loopback", false, record(0x11), 16, "192.168.5.7", 1, kAsked + 5,
       V::kTaken},
      {"this host's loopback address", false, record(0x11), 16, "127.0.0.1", 1, kAsked + 5, V::kNotAsked},
      {"another address of the asked network, through loopback", false, record(0x11), 16, "10.77.0.9", 1,
       kAsked + 5, V::kNotAsked},
      {"from no address", false, record(0x11), 16, "0.0.0.0", 3, kAsked + 5, V::kNotAsked},
      {"the arriving interface not known", false, record(0x11), 16, "10.77.0.9", 0, kAsked + 5, V::kTaken},
  };
  // The sieve is kept across `then` cases, so repeats are judged against the earlier takes.
  std::unique_ptr<aDiscoveryAnswerSieve> sieve;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.then) {
      sieve = std::make_unique<aDiscoveryAnswerSieve>();
      sieve->setQuestion(question);
    }
    const aDiscoveryArrival arrival = {c.bytes.data(), c.length, Ip(c.source), c.index, c.arrivedNs};
    linkSpec spec;
    std::memset(&spec, 0xEE, sizeof spec);
    EXPECT_EQ(sieve->sift(arrival, &spec), c.verdict);
    if (c.verdict == V::kTaken) {
      EXPECT_EQ(spec.t.ip.ipAddress, Ip(c.source));
      // The serials used fit in one byte, so the whole serial equals record byte 4.
      EXPECT_EQ(spec.serialNumber, static_cast<uint32_t>(c.bytes[4]));
    }
  }
}

TEST(DiscoveryAnswerSieve, NothingBeforeTheQuestionIsSetAndNoMoreThanTheLimit) {
  // This sieve takes at most three devices.
  aDiscoveryAnswerSieve sieve(3);
  std::vector<uint8_t> bytes(16, 0);
  auto arrival = [&](uint32_t serial) {
    bytes[4] = static_cast<uint8_t>(serial);
    return aDiscoveryArrival{bytes.data(), bytes.size(), Ip("10.77.0.9"), 3, 5};
  };
  // Before setQuestion every datagram is kBeforeQuestion. A null spec is accepted when only the
  // verdict is wanted.
  EXPECT_EQ(sieve.sift(arrival(1), nullptr), aDiscoveryVerdict::kBeforeQuestion) << "not asked yet";
  aDiscoveryQuestion question;
  question.asked = {{3, Ip("10.77.0.1"), Ip("255.255.255.0")}};
  sieve.setQuestion(question);
  for (uint32_t serial = 1; serial <= 3; ++serial) EXPECT_EQ(sieve.sift(arrival(serial), nullptr), aDiscoveryVerdict::kTaken);
  EXPECT_TRUE(sieve.full());
  EXPECT_EQ(sieve.sift(arrival(4), nullptr), aDiscoveryVerdict::kFull);
  // Once the sieve is full, a new device gets kFull but a known one still gets kRepeated, and the
  // taken count stays at 3.
  EXPECT_EQ(sieve.sift(arrival(2), nullptr), aDiscoveryVerdict::kRepeated);
  EXPECT_EQ(sieve.taken(), 3u);

  // Without the host's addresses the question went out through the default interface: any source but
  // loopback's, through any interface.
  aDiscoveryAnswerSieve anywhere;
  aDiscoveryQuestion fallback;
  fallback.defaultInterfaceOnly = true;
  anywhere.setQuestion(fallback);
  bytes[4] = 9;
  EXPECT_EQ(anywhere.sift({bytes.data(), 16, Ip("172.16.0.4"), 12, 5}, nullptr), aDiscoveryVerdict::kTaken);
  bytes[4] = 10;
  // Loopback's own address is refused even under the default-interface fallback.
  EXPECT_EQ(anywhere.sift({bytes.data(), 16, Ip("127.0.0.1"), 1, 5}, nullptr), aDiscoveryVerdict::kNotAsked);
}
