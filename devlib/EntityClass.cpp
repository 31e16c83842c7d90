#include "devlib/EntityClass.h"

#include "devlib/Link.h"
#include "devlib/Module.h"
#include "devlib/PacketHelpers.h"

namespace Halvorix::Corvantis {

namespace {

bool carriesValue(const uei& message) {
  return message.type == UEI_BYTE || message.type == UEI_SHORT || message.type == UEI_INT;
}

uint32_t valueOf(const uei& message) {
  switch (message.type) {
    case UEI_BYTE:
      return message.value.byteVal;
    case UEI_SHORT:
      return message.value.shortVal;
    default:
      return message.value.intVal;
  }
}

}  // namespace

struct EntityClass::Impl {
  explicit Impl(EntityClass* owner) : owner(owner) {}

  // The module's link, or null with *result aErrResource.
  Link* link(aErr* result) const {
    Link* found = module != nullptr ? module->getLink() : nullptr;
    *result = found != nullptr ? aErrNone : aErrResource;
    return found;
  }
  uint8_t address() const { return module->getModuleAddress(); }
  // Replies are matched by module, command, option and index alone, and exchanges of one entity and
  // option never overlap: whatever matches the reply about to be awaited before its request has
  // gone out is left over from an earlier exchange that gave up (a late reply, the rest of a byte
  // payload that did not fit). It would be taken for this exchange's reply, or spliced into its
  // payload, so it goes first.
  void dropStaleReplies(Link* link, uint8_t replyOption) const {
    link->dropMatchingUEIPackets(address(), command, replyOption, index);
  }

  EntityClass* owner;
  Module* module = nullptr;
  uint8_t command = 0;
  uint8_t index = 0;
};

EntityClass::EntityClass() : impl_(std::make_unique<Impl>(this)) {}

EntityClass::~EntityClass() = default;

aErr EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  if (module == nullptr) return aErrParam;
  impl_->module = module;
  impl_->command = command;
  impl_->index = index;
  return aErrNone;
}

uint8_t EntityClass::getIndex() const {
  return impl_->index;
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  aErr result = aErrNone;
  Link* link = impl_->link(&result);
  if (link == nullptr) return result;
  return link->sendPacket(impl_->address(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer, uint32_t timeoutMs,
                                uint8_t* from) {
  aErr result = aErrNone;
  Link* link = impl_->link(&result);
  if (link == nullptr) return result;
  return link->receivePacket(impl_->address(), match, length, buffer, timeoutMs, from);
}

uint8_t EntityClass::moduleAddress() const {
  return impl_->module != nullptr ? impl_->address() : 0;
}

aErr EntityClass::getUEI(uint8_t option, uei* message) {
  if (message == nullptr) return aErrParam;
  aErr result = aErrNone;
  Link* link = impl_->link(&result);
  if (link == nullptr) return result;
  // A streamed value is answered from the link's stream table: a stale one without asking.
  uint32_t streamed = 0;
  const uint8_t subindex = message->type == UEI_BYTE ? message->value.byteVal : 0;
  result = link->getStreamValue(impl_->address(), impl_->command, option, impl_->index, subindex, &streamed);
  if (result != aErrNotFound) {
    message->module = impl_->address();
    message->command = impl_->command;
    message->option = option;
    message->index = impl_->index;
    if (result == aErrNone || result == aErrStreamStale) {
      message->type = UEI_INT;
      message->value.intVal = streamed;
    }
    return result;
  }
  message->module = impl_->address();
  message->command = impl_->command;
  message->option = static_cast<uint8_t>(option | aUEI_OPTION_GET);
  message->index = static_cast<uint8_t>(impl_->index | aUEI_INDEX_HOST);
  impl_->dropStaleReplies(link, option);
  result = link->sendUEI(*message);
  if (result != aErrNone) return result;
  // From here the message holds the reply: a reply without a value must not hand the request's
  // subindex back as if it were one.
  message->type = UEI_VOID;
  message->value.intVal = 0;
  result = link->receiveUEI(impl_->address(), impl_->command, option, impl_->index, message);
  if (result != aErrNone) return result;
  return (message->index & aUEI_INDEX_ERROR) != 0 ? replyError(message->value.byteVal) : aErrNone;
}

aErr EntityClass::setExchange(uint8_t option, const uint8_t* subindex, uei* message) {
  if (message == nullptr) return aErrParam;
  aErr result = aErrNone;
  Link* link = impl_->link(&result);
  if (link == nullptr) return result;
  message->module = impl_->address();
  message->command = impl_->command;
  message->option = static_cast<uint8_t>(option | aUEI_OPTION_SET);
  message->index = static_cast<uint8_t>(impl_->index | aUEI_INDEX_HOST);
  impl_->dropStaleReplies(link, static_cast<uint8_t>(option | aUEI_OPTION_SET_REPLY));
  result = subindex != nullptr ? link->sendUEI(*message, *subindex) : link->sendUEI(*message);
  if (result != aErrNone) return result;
  result = link->receiveUEI(impl_->address(), impl_->command, static_cast<uint8_t>(option | aUEI_OPTION_SET_REPLY),
                            impl_->index, message);
  if (result != aErrNone) return result;
  return (message->index & aUEI_INDEX_ERROR) != 0 ? replyError(message->value.byteVal) : aErrNone;
}

aErr EntityClass::setUEI(uint8_t option, uei* message) {
  return setExchange(option, nullptr, message);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* message) {
  return setExchange(option, &subindex, message);
}

aErr EntityClass::callUEI(uint8_t option) {
  uei message{};
  message.type = UEI_VOID;
  return setUEI(option, &message);
}

aErr EntityClass::setValue(uint8_t option, const uint8_t* subindex, uint32_t type, uint32_t value) {
  uei message{};
  message.type = type;
  switch (type) {
    case UEI_BYTE:
      message.value.byteVal = static_cast<uint8_t>(value);
      break;
    case UEI_SHORT:
      message.value.shortVal = static_cast<uint16_t>(value);
      break;
    default:
      message.value.intVal = value;
      break;
  }
  return subindex != nullptr ? setUEI(option, *subindex, &message) : setUEI(option, &message);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
  return setValue(option, nullptr, UEI_BYTE, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
  return setValue(option, nullptr, UEI_SHORT, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
  return setValue(option, nullptr, UEI_INT, value);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  return setValue(option, &subindex, UEI_BYTE, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  return setValue(option, &subindex, UEI_SHORT, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  return setValue(option, &subindex, UEI_INT, value);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
  if (data == nullptr && length > 0) return aErrParam;
  uei message{};
  message.type = UEI_BYTES;
  message.value.data = data;
  message.length = length;
  return setUEI(option, &message);
}

aErr EntityClass::getValue(uint8_t option, const uint8_t* subindex, uint32_t* value, bool* carried) {
  uei message{};
  if (subindex != nullptr) {
    message.type = UEI_BYTE;
    message.value.byteVal = *subindex;
  }
  const aErr result = getUEI(option, &message);
  *carried = (result == aErrNone || result == aErrStreamStale) && carriesValue(message);
  if (*carried) *value = valueOf(message);
  return result;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* out) {
  if (out == nullptr) return aErrParam;
  uint32_t value = 0;
  bool carried = false;
  const aErr result = getValue(option, nullptr, &value, &carried);
  if (carried) *out = static_cast<uint8_t>(value);
  return result;
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* out) {
  if (out == nullptr) return aErrParam;
  uint32_t value = 0;
  bool carried = false;
  const aErr result = getValue(option, nullptr, &value, &carried);
  if (carried) *out = static_cast<uint16_t>(value);
  return result;
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* out) {
  if (out == nullptr) return aErrParam;
  uint32_t value = 0;
  bool carried = false;
  const aErr result = getValue(option, nullptr, &value, &carried);
  if (carried) *out = value;
  return result;
}
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* out) {
  if (out == nullptr) return aErrParam;
  uint32_t value = 0;
  bool carried = false;
  const aErr result = getValue(option, &subindex, &value, &carried);
  if (carried) *out = static_cast<uint8_t>(value);
  return result;
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* out) {
  if (out == nullptr) return aErrParam;
  uint32_t value = 0;
  bool carried = false;
  const aErr result = getValue(option, &subindex, &value, &carried);
  if (carried) *out = static_cast<uint16_t>(value);
  return result;
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* out) {
  if (out == nullptr) return aErrParam;
  uint32_t value = 0;
  bool carried = false;
  const aErr result = getValue(option, &subindex, &value, &carried);
  if (carried) *out = value;
  return result;
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* length) {
  if (buffer == nullptr || length == nullptr || capacity == 0) return aErrParam;
  *length = 0;
  aErr result = aErrNone;
  Link* link = impl_->link(&result);
  if (link == nullptr) return result;

  uei request{};
  request.module = impl_->address();
  request.command = impl_->command;
  request.option = static_cast<uint8_t>(option | aUEI_OPTION_GET);
  request.index = static_cast<uint8_t>(impl_->index | aUEI_INDEX_HOST);
  request.type = UEI_VOID;
  impl_->dropStaleReplies(link, option);
  result = link->sendUEI(request);
  if (result != aErrNone) return result;

  uint64_t received = 0;
  uei reply{};
  reply.type = UEI_VOID;
  reply.sequence = 0;
  reply.more = 0;
  reply.length = capacity;
  reply.value.buffer = buffer;
  reply.received = &received;
  for (;;) {
    result = link->receiveUEI(impl_->address(), impl_->command, option, impl_->index, &reply, Link::sUEIBytesFilter);
    if (result != aErrNone) break;
    if ((reply.index & aUEI_INDEX_ERROR) != 0) {
      result = replyError(reply.value.byteVal);
      break;
    }
    if (reply.more == 0) break;
    // Not wrapped: a series longer than 128 packets is not taken.
    ++reply.sequence;
  }
  *length = static_cast<size_t>(received);
  return result;
}

int EntityClass::getUEIBytesCheck(size_t* length, size_t unitSize) {
  if (length == nullptr) return aErrParam;
  if (unitSize == 0) return *length == 0 ? 0 : 1;
  if (*length % unitSize != 0) return 1;
  *length /= unitSize;
  return 0;
}

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* out, uint32_t timeoutMs) {
  if (out == nullptr) return aErrParam;
  aErr result = aErrNone;
  Link* link = impl_->link(&result);
  if (link == nullptr) return result;
  uei message{};
  message.type = UEI_VOID;
  result = link->receiveUEI(impl_->address(), impl_->command, option, impl_->index, &message, nullptr,
                            timeoutMs != 0 ? timeoutMs : Link::kReplyTimeoutMs);
  if (result != aErrNone) return result;
  if ((message.index & aUEI_INDEX_ERROR) != 0) return replyError(message.value.byteVal);
  if (carriesValue(message)) *out = valueOf(message);
  return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
  aErr result = aErrNone;
  Link* link = impl_->link(&result);
  if (link == nullptr) return result;
  return link->dropMatchingUEIPackets(impl_->address(), impl_->command, option, impl_->index);
}

}  // namespace Halvorix::Corvantis

namespace Halvorix::Corvantis {

aErr EntityClass::setStreamEnabled(bool enable) {
  aErr result = aErrNone;
  Link* link = impl_->link(&result);
  if (link == nullptr) return result;
  return link->enableStream(impl_->address(), impl_->command, 0xFF, impl_->index, enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback,
                                         void* reference) {
  aErr result = aErrNone;
  Link* link = impl_->link(&result);
  if (link == nullptr) return result;
  return link->registerStreamCallback(impl_->address(), impl_->command, option, impl_->index, enable, callback,
                                      reference);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t count, size_t* filled) {
  aErr result = aErrNone;
  Link* link = impl_->link(&result);
  if (link == nullptr) return result;
  return link->getStreamStatus(impl_->address(), impl_->command, 0xFF, impl_->index, 0xFF, entries, count, filled);
}

}  // namespace Halvorix::Corvantis
