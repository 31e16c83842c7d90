// The base of every entity object: bound to a Module, an entity class (command byte) and an index,
// it turns typed gets and sets into entity messages (aUEI.h) on the module's Link.
//
// Every operation returns an aErr: aErrResource (30) when the entity is not bound to a module or
// the module has no link, aErrConnection when the link is not connected, aErrPacket for a module
// address that is 0 or odd, aErrTimeout when no reply came in time, and the device's code for an
// error reply. Replies are matched by module, command, option and index alone, so two exchanges of
// one entity and option must not overlap; an entity is used from one thread at a time. Before a get
// or set goes out, replies of its entity and option still queued from an earlier exchange that gave
// up (a reply that came late, the rest of a byte payload) are dropped, so they are never taken for
// its own reply nor spliced into its payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "devlib/Link.h"
#include "devlib/common/aError.h"
#include "devlib/common/aUEI.h"

namespace Halvorix::Corvantis {

class Module;

class EntityClass {
 public:
  EntityClass();
  virtual ~EntityClass();
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  // Binds the entity; aErrParam for a null module (the entity stays as it was).
  aErr init(Module* module, uint8_t command, uint8_t index);
  uint8_t getIndex() const;

  // Raw packets through the module's link, to and from the module's address (Link::sendPacket,
  // Link::receivePacket; timeoutMs and from as there: the reply's address is not compared).
  aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
  aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer,
                     uint32_t timeoutMs = Link::kReplyTimeoutMs, uint8_t* from = nullptr);
  // The module address requests go to (0 when unbound).
  uint8_t moduleAddress() const;

  // A get exchange. The uei's type and value are the request's payload (a byte-typed uei sends its
  // subindex); afterwards they describe the reply's value (UEI_VOID when it carried none).
  aErr getUEI(uint8_t option, uei* message);
  // A set exchange of the uei's value, without or with a subindex byte.
  aErr setUEI(uint8_t option, uei* message);
  aErr setUEI(uint8_t option, uint8_t subindex, uei* message);
  // A set without a value (a trigger).
  aErr callUEI(uint8_t option);

  aErr setUEI8(uint8_t option, uint8_t value);
  aErr setUEI16(uint8_t option, uint16_t value);
  aErr setUEI32(uint8_t option, uint32_t value);
  aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
  aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
  aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
  // A byte payload, sent in packets of 24 bytes.
  aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);

  // Gets of a value; aErrParam for a null out. out is written when the result is aErrNone or
  // aErrStreamStale and the reply carried a value (converted to the asked width); a reply without
  // one leaves it as it was.
  aErr getUEI8(uint8_t option, uint8_t* out);
  aErr getUEI16(uint8_t option, uint16_t* out);
  aErr getUEI32(uint8_t option, uint32_t* out);
  // The same, the request carrying the subindex as its one-byte payload.
  aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* out);
  aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* out);
  aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* out);
  // A byte payload into buffer; *length receives the byte count. aErrParam for a null buffer or
  // length or a capacity of 0; aErrMemory when the payload does not fit; aErrPacket for a reply
  // packet without its sequence byte. A read takes at most 128 packets (3072 bytes).
  aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* length);
  // Turns a byte count into a count of units: 0 and *length divided by unitSize; 1 when the count
  // is not a whole number of units (a unit size of 0 takes only a count of 0); aErrParam (2) for a
  // null length.
  static int getUEIBytesCheck(size_t* length, size_t unitSize);

  // Waits for a 32-bit message of this entity and option that the device sends on its own,
  // without asking: up to timeoutMs, or Link::kReplyTimeoutMs for 0. aErrParam for a null out.
  aErr awaitUEI32Val(uint8_t option, uint32_t* out, uint32_t timeoutMs);
  // Removes every received packet that answers this entity and option byte.
  aErr drainUEI(uint8_t option);

  // Streams of this entity on the module's link (Link::enableStream, registerStreamCallback,
  // getStreamStatus with the module's address, this command and index; every option, and every
  // subindex for the status). aErrResource without a module or link.
  aErr setStreamEnabled(bool enable);
  aErr registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback, void* reference);
  aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t count, size_t* filled);

 private:
  struct Impl;

  // A set exchange: the request (with the subindex when given), then the reply with option + 0xC0.
  aErr setExchange(uint8_t option, const uint8_t* subindex, uei* message);
  // A get of a value, optionally with a subindex; *value is set only when the reply carried one.
  aErr getValue(uint8_t option, const uint8_t* subindex, uint32_t* value, bool* carried);
  aErr setValue(uint8_t option, const uint8_t* subindex, uint32_t type, uint32_t value);

  std::unique_ptr<Impl> impl_;
};

}  // namespace Halvorix::Corvantis
