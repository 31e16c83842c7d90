// Link: streams (the stream table, its filter on the link's input thread, the callback worker) and
// the packet log.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#include "devlib/LinkImpl.h"
#include "devlib/PacketHelpers.h"
#include "devlib/common/aFile.h"
#include "devlib/common/aLink.h"

namespace Halvorix::Corvantis {

namespace {

constexpr uint8_t kAny = 0xFF;
// Stream control: option 1 enables (or, as a get, asks whether the device streams), 2 disables.
constexpr uint8_t kStreamEnableOption = 1;
constexpr uint8_t kStreamDisableOption = 2;
// The stream flag, and the bits of option and index that are not part of the stream's name.
constexpr uint8_t kOptionFlags = 0xC0;
constexpr uint8_t kIndexFlags = 0xE0;
// The worker looks for work at least this often when no wake-up reached it.
constexpr auto kWorkerPoll = std::chrono::milliseconds(1);
// The log writer waits this long after a read that gave no record.
constexpr auto kLogIdle = std::chrono::milliseconds(5);
// The longest record of the packet trace: its length is one byte.
constexpr size_t kLogRecordMax = 255;

// Fields made "any" by each generic mask, in this order.
constexpr uint64_t kGenericMasks[15] = {0xFF,         0xFF00,       0xFFFF,       0xFF0000,     0xFF00FF,
                                        0xFFFF00,     0xFFFFFF,     0xFF00000000, 0xFF000000FF, 0xFF0000FF00,
                                        0xFF0000FFFF, 0xFF00FF0000, 0xFF00FF00FF, 0xFF00FFFF00, 0xFF00FFFFFF};

// Data length of a sample of each type (index = type); 0 for the types that are not samples.
constexpr uint8_t kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};

bool matches(uint64_t key, uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex) {
  const uint8_t pattern[5] = {module, cmd, option, index, subindex};
  for (uint8_t element = 0; element < 5; ++element) {
    if (pattern[element] != kAny && Link::getStreamKeyElement(key, element) != pattern[element]) return false;
  }
  return true;
}

bool isExact(uint64_t key) {
  for (uint8_t element = 0; element < 5; ++element) {
    if (Link::getStreamKeyElement(key, element) == kAny) return false;
  }
  return true;
}

// Erases every entry of (module, cmd, option, index) whatever its subindex, 0xFF matching any: the
// registration and the exact entries made for it. Table mutex held.
void eraseRegistration(std::map<uint64_t, StreamEntry>& streams, uint8_t module, uint8_t cmd, uint8_t option,
                       uint8_t index) {
  std::erase_if(streams, [&](const auto& row) { return matches(row.first, module, cmd, option, index, kAny); });
}

// The logger thread's callback: copies one record of the packet trace into the file. Every record
// fits (its length is a byte); after a read that gave none it waits, so it never spins, whether
// the trace was empty, the link is gone or the read failed.
void writePacketLog(aFile* file, uint32_t number) {
  uint8_t record[kLogRecordMax];
  uint8_t direction = 0;
  size_t length = sizeof record;
  if (aLink_PacketDebug_Read(number, &direction, &length, record) != aErrNone) {
    std::this_thread::sleep_for(kLogIdle);
    return;
  }
  aFile_Printf(file, "%d %s ", static_cast<int>(length), direction == aLINK_LOG_SENT ? ">" : "<");
  for (size_t i = 0; i < length; ++i) {
    if (direction == aLINK_LOG_TEXT) {
      aFile_Printf(file, "%c", record[i]);
    } else {
      aFile_Printf(file, "0x%X ", record[i]);
    }
  }
  aFile_Printf(file, "\r\n");
}

}  // namespace

struct LinkStreamEngine {
  using Impl = Link::Impl;

  // Input thread, table mutex held. A full queue drops the callback, never waits.
  static void queueCallback(Impl& impl, const StreamEntry& entry, const aPacket* packet) {
    if (entry.callback == nullptr) return;
    aPacket* copy = aPacket_Copy(packet);
    if (copy == nullptr || !impl.queue.push(asyncPacket{entry.callback, entry.user, copy})) {
      if (copy != nullptr) aPacket_Destroy(&copy);
      impl.droppedCallbacks.fetch_add(1);
      return;
    }
    impl.wake.notify_one();
  }

  // The engine's user filter: runs on the input thread with the engine's filter lock held.
  static uint8_t streamFilter(const aPacket* packet, const void* reference) {
    if (!Link::isStreamPacket(packet)) return 0;
    auto& impl = *static_cast<Impl*>(const_cast<void*>(reference));
    Link::STREAM_PACKET type = Link::NOT_STREAM;
    Link::getStreamPacketType(packet, &type);
    const uint8_t subindex = Link::isSubindexType(type) ? packet->data[4] : 0;
    const uint64_t key =
        Link::createStreamKey(packet->address, packet->data[0], static_cast<uint8_t>(packet->data[1] & ~kOptionFlags),
                              static_cast<uint8_t>(packet->data[2] & ~kIndexFlags), subindex);
    uint32_t value = 0;
    const bool sample = Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    std::lock_guard<std::mutex> lock(impl.streamMutex);
    auto exact = impl.streams.find(key);
    const bool hadExact = exact != impl.streams.end();
    if (hadExact) {
      queueCallback(impl, exact->second, packet);
      if (sample) {
        exact->second.value = value;
        exact->second.fresh = 1;
      }
    }
    // A field that is already 0xFF (a subindex of 255) makes some masks name the exact key or the
    // same registration twice: each entry is called once per packet.
    bool generic = false;
    uint64_t called[std::size(kGenericMasks)];
    size_t calledCount = 0;
    for (const uint64_t mask : kGenericMasks) {
      const uint64_t masked = key | mask;
      if (masked == key || std::find(called, called + calledCount, masked) != called + calledCount) continue;
      auto it = impl.streams.find(masked);
      if (it == impl.streams.end()) continue;
      called[calledCount++] = masked;
      generic = true;
      queueCallback(impl, it->second, packet);
    }
    if (!hadExact && generic && sample) {
      StreamEntry entry;
      entry.key = key;
      entry.fresh = 1;
      entry.value = value;
      impl.streams.emplace(key, entry);
    }
    return 1;
  }

  // Throws the queued packets away without running their callbacks (the worker has ended, or is
  // the caller).
  static void discardQueue(Impl& impl) {
    asyncPacket item;
    while (impl.queue.pop(&item)) aPacket_Destroy(&item.packet);
  }

  static void runWorker(Impl* impl) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(impl->workerMutex);
        // A wake-up may come between the last pop and this wait (the producer takes no lock), so
        // the wait is bounded and the queue looked at again.
        impl->wake.wait_for(lock, kWorkerPoll);
        if (impl->stopRequested) break;
      }
      asyncPacket item;
      while (impl->queue.pop(&item)) {
        item.callback(item.packet, item.user);
        aPacket_Destroy(&item.packet);
        std::lock_guard<std::mutex> lock(impl->workerMutex);
        if (impl->stopRequested) break;
      }
    }
    discardQueue(*impl);
  }
};

Link::Impl::~Impl() {
  // Only a Link destroyed from its own callback still has its worker here: it cannot be joined.
  if (worker.joinable()) worker.detach();
  LinkStreamEngine::discardQueue(*this);
}

uint64_t Link::createStreamKey(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex) {
  return uint64_t{subindex} << 32 | uint64_t{module} << 24 | uint64_t{cmd} << 16 | uint64_t{option} << 8 | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, uint8_t element) {
  switch (element) {
    case MODULE:
      return static_cast<uint8_t>(key >> 24);
    case CMD:
      return static_cast<uint8_t>(key >> 16);
    case OPTION:
      return static_cast<uint8_t>(key >> 8);
    case INDEX:
      return static_cast<uint8_t>(key);
    case SUBINDEX:
      return static_cast<uint8_t>(key >> 32);
    default:
      return 0;
  }
}

bool Link::isStreamPacket(const aPacket* packet) {
  return aVALIDPACKET(packet) && packet->dataSize <= aPACKET_MAX_DATA && aUEI_isStreamPacket(packet);
}

aErr Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type) {
  if (type == nullptr) return aErrParam;
  *type = NOT_STREAM;
  if (!isStreamPacket(packet)) return aErrPacket;
  // A stream packet has more than 4 data bytes, so the type byte and the last byte exist.
  *type = packet->data[packet->dataSize - 1] != 0 ? BYTES : static_cast<STREAM_PACKET>(packet->data[3]);
  return aErrNone;
}

bool Link::isSubindexType(STREAM_PACKET type) {
  return type >= U8_SUBINDEX && type <= U32_SUBINDEX;
}

bool Link::isStreamSample(const aPacket* packet) {
  STREAM_PACKET type = NOT_STREAM;
  if (getStreamPacketType(packet, &type) != aErrNone || type >= sizeof kSampleLength) return false;
  return kSampleLength[type] != 0 && packet->dataSize == kSampleLength[type];
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
  STREAM_PACKET type = NOT_STREAM;
  if (getStreamPacketType(packet, &type) != aErrNone) return aErrPacket;
  if (type == BYTES) return aErrSize;
  if (type < U8 || type > U32_SUBINDEX) return aErrUnknown;
  if (!isStreamSample(packet)) return aErrPacket;
  // The length was checked against the type: every field read below is inside the data.
  const uint8_t* at = packet->data + 4;
  uint8_t sub = 0;
  if (isSubindexType(type)) sub = *at++;
  const uint64_t stamp = uint64_t{aUEI_RetrieveInt(at)} << 32 | aUEI_RetrieveInt(at + 4);
  at += 8;
  uint32_t read = 0;
  switch (type) {
    case U8:
    case U8_SUBINDEX:
      read = *at;
      break;
    case U16:
    case U16_SUBINDEX:
      read = aUEI_RetrieveShort(at);
      break;
    default:
      read = aUEI_RetrieveInt(at);
      break;
  }
  if (timestamp != nullptr) *timestamp = stamp;
  if (value != nullptr) *value = read;
  if (subindex != nullptr) *subindex = sub;
  return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  if (high != nullptr) *high = static_cast<uint32_t>(timestamp >> 32);
  if (low != nullptr) *low = static_cast<uint32_t>(timestamp);
}

aErr Link::installStreamFilter(bool on) {
  const uint32_t number = linkNumber();
  if (number == 0) return aErrConnection;
  Impl& impl = *impl_;
  if (on) {
    if (!impl.filterInstalled) {
      const aErr result = aLink_InstallUserPacketFilter(number, LinkStreamEngine::streamFilter, &impl);
      if (result != aErrNone) return result;
      impl.filterInstalled = true;
    }
    if (impl.worker.joinable() && impl.worker.get_id() == std::this_thread::get_id()) {
      // Turned on again from a callback while its own worker was told to stop: it carries on.
      std::lock_guard<std::mutex> lock(impl.workerMutex);
      impl.stopRequested = false;
    } else if (impl.worker.joinable()) {
      bool stopping = false;
      {
        std::lock_guard<std::mutex> lock(impl.workerMutex);
        stopping = impl.stopRequested;
      }
      if (stopping) {  // told to stop from its own callback: let it end, then start afresh
        impl.worker.join();
        impl.stopRequested = false;
        impl.worker = std::thread(LinkStreamEngine::runWorker, &impl);
      }
    } else {
      impl.stopRequested = false;
      impl.worker = std::thread(LinkStreamEngine::runWorker, &impl);
    }
    return aErrNone;
  }

  // Once the engine has replaced the filter, no call of it is under way: nothing pushes any more.
  aLink_InstallUserPacketFilter(number, nullptr, nullptr);
  impl.filterInstalled = false;
  {
    std::lock_guard<std::mutex> lock(impl.streamMutex);
    impl.streams.clear();
  }
  if (impl.worker.joinable()) {
    {
      std::lock_guard<std::mutex> lock(impl.workerMutex);
      impl.stopRequested = true;
    }
    impl.wake.notify_one();
    // From a callback the worker cannot wait for itself; it ends once that callback returns.
    if (impl.worker.get_id() != std::this_thread::get_id()) {
      impl.worker.join();
      impl.stopRequested = false;
    }
  }
  return aErrNone;
}

aErr Link::streamControl(uint8_t module, uint64_t key, bool enable) {
  const uint8_t option = enable ? kStreamEnableOption : kStreamDisableOption;
  uei message{};
  message.module = module;
  message.command = kStreamCommand;
  message.option = static_cast<uint8_t>(option | aUEI_OPTION_SET);
  message.index = aUEI_INDEX_HOST;
  message.type = UEI_INT;
  message.value.intVal = static_cast<uint32_t>(key);
  aErr result = sendUEI(message);
  if (result != aErrNone) return result;
  message.type = UEI_VOID;
  message.value.intVal = 0;
  result = receiveUEI(module, kStreamCommand, static_cast<uint8_t>(option | aUEI_OPTION_SET_REPLY), 0, &message);
  if (result != aErrNone) return result;
  return (message.index & aUEI_INDEX_ERROR) != 0 ? replyError(message.value.byteVal) : aErrNone;
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, bool enable,
                                  streamCallback callback, void* user) {
  if (!isModuleAddress(module) || module == kAny) return aErrParam;
  const uint64_t key = createStreamKey(module, cmd, option, index, kAny);
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(impl_->streamMutex);
    if (enable) {
      StreamEntry& entry = impl_->streams[key];
      entry.key = key;
      entry.callback = callback;
      entry.user = user;
    } else {
      eraseRegistration(impl_->streams, module, cmd, option, index);
    }
    empty = impl_->streams.empty();
  }
  // Not under the table mutex: the engine's filter lock comes first.
  aErr result = installStreamFilter(!empty);
  if (result == aErrNone) result = streamControl(module, key, enable);
  if (result != aErrNone) {
    std::lock_guard<std::mutex> lock(impl_->streamMutex);
    eraseRegistration(impl_->streams, module, cmd, option, index);
  }
  return result;
}

aErr Link::enableStream(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, bool enable) {
  return registerStreamCallback(module, cmd, option, index, enable, nullptr, nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
  if (state == nullptr) return aErrParam;
  uei message{};
  message.module = module;
  message.command = kStreamCommand;
  message.option = static_cast<uint8_t>(kStreamEnableOption | aUEI_OPTION_GET);
  message.index = aUEI_INDEX_HOST;
  message.type = UEI_VOID;
  aErr result = sendUEI(message);
  if (result != aErrNone) return result;
  result = receiveUEI(module, kStreamCommand, kStreamEnableOption, 0, &message);
  if (result != aErrNone) return result;
  if ((message.index & aUEI_INDEX_ERROR) != 0) return replyError(message.value.byteVal);
  if (message.type == UEI_VOID) return aErrPacket;  // a reply without the value byte
  *state = message.value.byteVal;
  return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
  if (value == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(impl_->streamMutex);
  auto it = impl_->streams.find(createStreamKey(module, cmd, option, index, subindex));
  if (it == impl_->streams.end()) return aErrNotFound;
  *value = it->second.value;
  if (it->second.fresh == 0) return aErrStreamStale;
  it->second.fresh = 0;
  return aErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock) {
  std::unique_lock<std::mutex> guard(impl_->streamMutex, std::defer_lock);
  if (lock) guard.lock();
  std::vector<uint64_t> keys;
  for (const auto& [key, entry] : impl_->streams) {
    if (matches(key, module, cmd, option, index, subindex)) keys.push_back(key);
  }
  return keys;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count) {
  if (!isConnected()) return aErrConnection;
  if (entries == nullptr || count == nullptr || capacity == 0) return aErrParam;
  *count = 0;
  std::lock_guard<std::mutex> lock(impl_->streamMutex);
  for (const uint64_t key : filterActiveStreamKeys(module, cmd, option, index, subindex, false)) {
    if (!isExact(key)) continue;
    if (*count == capacity) return aErrSize;
    entries[(*count)++] = StreamStatusEntry{key, impl_->streams[key].value};
  }
  return aErrNone;
}

uint64_t Link::droppedStreamCallbacks() const {
  return impl_->droppedCallbacks.load();
}

aErr Link::enablePacketLog(const char* path) {
  const uint32_t number = linkNumber();
  if (number == 0) return aErrConfiguration;
  const aErr result = aLink_PacketDebug_Enable(number);
  if (result != aErrNone) return result;
  if (impl_->logger == nullptr && path != nullptr) {
    impl_->logger.reset(aLogger_Create(number, writePacketLog, path));
  }
  if (impl_->logger != nullptr && aLogger_Enable(impl_->logger.get()) == aErrNone) {
    static const uint8_t kStart[] = "START";
    aLink_PacketDebug_Write(number, aLINK_LOG_TEXT, sizeof kStart, kStart);
  }
  return result;
}

aErr Link::disablePacketLog() {
  const uint32_t number = linkNumber();
  if (number == 0) return aErrConfiguration;
  aLink_PacketDebug_Disable(number);
  return impl_->logger != nullptr ? aLogger_Disable(impl_->logger.get()) : aErrNone;
}

void Link::stopStreamsAndLog() {
  Impl& impl = *impl_;
  if (linkNumber() != 0 && impl.filterInstalled) installStreamFilter(false);
  // A worker told to stop from its own callback (a disconnect from a callback) is joined by the
  // next call from another thread, at the latest by the destructor's disconnect.
  if (impl.worker.joinable() && impl.worker.get_id() != std::this_thread::get_id()) {
    {
      std::lock_guard<std::mutex> lock(impl.workerMutex);
      impl.stopRequested = true;
    }
    impl.wake.notify_one();
    impl.worker.join();
    impl.stopRequested = false;
  }
  impl.logger.reset();
}

}  // namespace Halvorix::Corvantis
