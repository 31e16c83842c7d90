// Which datagrams on the TCPIP answer port a search takes as answers. The question carries nothing an
// answer could echo, so an answer is known only by when and where it came: after this search's question,
// through an interface the question went out on, from that interface's network, from a device not
// already heard, and no more than a search can read. Everything else on the port (strays, other hosts'
// floods, repeats, answers to questions asked earlier) is passed over.
//
// Portable and free of sockets: the platform's scan (devlib/unix) reads the datagrams with their arrival
// interface and time and hands them here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "devlib/common/aDiscovery.h"

// One interface address the question went out through.
struct aDiscoveryAskedInterface {
  uint32_t index;    // the interface's index (as IP_PKTINFO reports the arriving interface)
  uint32_t address;  // network order
  uint32_t netmask;  // network order
};

// A search's question: where and when it went out.
struct aDiscoveryQuestion {
  std::vector<aDiscoveryAskedInterface> asked;
  // The host's loopback interfaces: an answer from a device served by this host itself comes in
  // through one of them, from the host's own address on an asked interface.
  std::vector<uint32_t> loopbacks;
  // The question went out through the default interface only (the host's addresses could not be
  // read): no answer can be tied to an interface, so any source but loopback's is taken.
  bool defaultInterfaceOnly = false;
  int64_t askedNs = 0;  // CLOCK_REALTIME, just before the first question went out
};

// One datagram as it arrived on the answer port.
struct aDiscoveryArrival {
  const uint8_t* bytes;     // what was read of it
  size_t length;            // its whole length (more than was read when it was longer)
  uint32_t source;          // network order
  uint32_t interfaceIndex;  // the arriving interface; 0 when not known
  int64_t arrivedNs;        // CLOCK_REALTIME, the kernel's receive time
};

enum class aDiscoveryVerdict {
  kTaken,
  kNotARecord,      // not exactly one answer record long
  kBeforeQuestion,  // queued before this search asked (or before it had asked at all)
  kNotAsked,        // not through an asked interface, or not from its network
  kRepeated,        // a device already taken (by serial number): one answer per device
  kFull,            // the search has taken as many answers as it reads
};

class aDiscoveryAnswerSieve {
 public:
  explicit aDiscoveryAnswerSieve(size_t maxAnswers = aDISCOVERY_TCPIP_MAX_ANSWERS) : maxAnswers_(maxAnswers) {}

  // Until the question is set, every datagram is from before it.
  void setQuestion(const aDiscoveryQuestion& question) {
    question_ = question;
    asked_ = true;
  }

  // The verdict on one datagram; for kTaken, *spec is the device's spec (the answer's source address
  // as its ipAddress).
  aDiscoveryVerdict sift(const aDiscoveryArrival& arrival, linkSpec* spec);

  size_t taken() const { return serials_.size(); }
  bool full() const { return serials_.size() >= maxAnswers_; }

 private:
  bool fromAskedNetwork(const aDiscoveryArrival& arrival) const;

  size_t maxAnswers_;
  bool asked_ = false;
  aDiscoveryQuestion question_;
  std::set<uint32_t> serials_;  // the devices taken
};
