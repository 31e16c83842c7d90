// The packet log ring: records of a direction byte, a length byte and that many bytes, oldest
// first. The ring keeps at least one byte free so that equal read and write indices always mean
// "empty". No lock of its own: the link guards each ring with its packet log mutex.
#include <cstdlib>
#include <cstring>

#include "devlib/common/aLink.h"
#include "devlib/common/aLinkInternal.h"

namespace {
constexpr uint16_t kPacketLogMagic = 0x10C5;
// Direction and length bytes in front of every record.
constexpr uint32_t kRecordHeader = 2;
}  // namespace

struct aPacketLog {
  uint16_t magic;
  bool enabled;
  uint32_t size;
  uint32_t read;   // index of the oldest record's direction byte
  uint32_t write;  // index where the next record goes
  uint8_t* ring;
};

namespace {

bool isValid(const aPacketLog* log) {
  return log != nullptr && log->magic == kPacketLogMagic && log->ring != nullptr;
}

uint32_t used(const aPacketLog* log) {
  return (log->write + log->size - log->read) % log->size;
}

uint8_t at(const aPacketLog* log, uint32_t index) {
  return log->ring[index % log->size];
}

}  // namespace

extern "C" {

aPacketLog* aPacketLog_Create(uint32_t size) {
  // The smallest ring that can hold a record (an empty one) besides its free byte.
  if (size <= kRecordHeader) return nullptr;
  auto* log = static_cast<aPacketLog*>(std::calloc(1, sizeof(aPacketLog)));
  if (log == nullptr) return nullptr;
  log->ring = static_cast<uint8_t*>(std::calloc(size, 1));
  if (log->ring == nullptr) {
    std::free(log);
    return nullptr;
  }
  log->size = size;
  log->magic = kPacketLogMagic;
  return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint8_t length, const uint8_t* bytes) {
  if (!isValid(log) || (length > 0 && bytes == nullptr)) return aErrParam;
  const uint32_t need = static_cast<uint32_t>(length) + kRecordHeader;
  if (need >= log->size) return aErrOverrun;
  // Drop the oldest records until the new one fits with the free byte to spare.
  while (log->size - used(log) <= need) {
    const uint32_t oldLength = at(log, log->read + 1);
    log->read = (log->read + kRecordHeader + oldLength) % log->size;
  }
  log->ring[log->write] = direction;
  log->ring[(log->write + 1) % log->size] = length;
  uint32_t index = (log->write + kRecordHeader) % log->size;
  const uint32_t first = length < log->size - index ? length : log->size - index;
  if (first > 0) std::memcpy(log->ring + index, bytes, first);
  if (length > first) std::memcpy(log->ring, bytes + first, length - first);
  log->write = (log->write + need) % log->size;
  return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, size_t* length, uint8_t* buffer) {
  if (!isValid(log) || direction == nullptr || length == nullptr) return aErrParam;
  if (log->read == log->write) return aErrNotFound;
  const uint8_t recordLength = at(log, log->read + 1);
  *direction = at(log, log->read);
  if (recordLength > *length) {
    *length = recordLength;
    return aErrOverrun;
  }
  if (recordLength > 0 && buffer == nullptr) return aErrParam;
  const uint32_t index = (log->read + kRecordHeader) % log->size;
  const uint32_t first = recordLength < log->size - index ? recordLength : log->size - index;
  if (first > 0) std::memcpy(buffer, log->ring + index, first);
  if (recordLength > first) std::memcpy(buffer + first, log->ring, recordLength - first);
  log->read = (log->read + kRecordHeader + recordLength) % log->size;
  *length = recordLength;
  return aErrNone;
}

aErr aPacketLog_Destroy(aPacketLog** handle) {
  if (handle == nullptr || *handle == nullptr) return aErrParam;
  aPacketLog* log = *handle;
  *handle = nullptr;
  if (log->magic != kPacketLogMagic) return aErrParam;
  log->magic = 0;
  std::free(log->ring);
  std::free(log);
  return aErrNone;
}

}  // extern "C"

// Engine-side access to the enabled flag; the caller holds the link's packet log mutex.
bool aPacketLog_IsEnabled(const aPacketLog* log) {
  return isValid(log) && log->enabled;
}

void aPacketLog_SetEnabled(aPacketLog* log, bool enabled) {
  if (isValid(log)) log->enabled = enabled;
}
