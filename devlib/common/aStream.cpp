#include "devlib/common/aStream.h"

#include <cstdlib>
#include <cstring>

namespace {

// The push-back ring starts at this size and grows by it.
constexpr uint64_t kPushBackStep = 512;
// Reads up to this size use a working buffer on the stack (the link engine reads one byte a call).
constexpr uint64_t kStackWork = 64;

}  // namespace

struct aStream {
  aStreamGetProc get;
  aStreamPutProc put;
  aStreamWriteProc write;
  aStreamDeleteProc del;
  void* reference;
  // Push-back ring: bytes given back, handed out (oldest first) before the transport is asked.
  // Touched by the reading side only.
  uint8_t* pushBack;
  uint64_t count;
  uint64_t capacity;
  uint64_t readPosition;   // ring index of the next byte to hand out
  uint64_t writePosition;  // ring index where the next byte given back goes
  uint16_t magic;          // aSTREAM_MAGIC while valid
};

namespace {

// Makes room for one more byte: allocates the ring on first use, and replaces it by one
// kPushBackStep larger (bytes moved to the start, in order) once it holds capacity - 1 bytes.
aErr Reserve(aStream* stream) {
  if (stream->pushBack == nullptr) {
    stream->pushBack = static_cast<uint8_t*>(malloc(kPushBackStep));
    if (stream->pushBack == nullptr) return aErrMemory;
    stream->capacity = kPushBackStep;
    stream->count = stream->readPosition = stream->writePosition = 0;
    return aErrNone;
  }
  if (stream->count < stream->capacity - 1) return aErrNone;
  uint64_t larger = stream->capacity + kPushBackStep;
  if (larger < stream->capacity) return aErrMemory;
  uint8_t* ring = static_cast<uint8_t*>(malloc(larger));
  if (ring == nullptr) return aErrMemory;
  for (uint64_t i = 0; i < stream->count; ++i) {
    ring[i] = stream->pushBack[(stream->readPosition + i) % stream->capacity];
  }
  free(stream->pushBack);
  stream->pushBack = ring;
  stream->capacity = larger;
  stream->readPosition = 0;
  stream->writePosition = stream->count;
  return aErrNone;
}

// Appends a byte behind those already given back.
aErr PushBack(aStream* stream, uint8_t byte) {
  aErr err = Reserve(stream);
  if (err != aErrNone) return err;
  stream->pushBack[stream->writePosition] = byte;
  stream->writePosition = (stream->writePosition + 1) % stream->capacity;
  ++stream->count;
  return aErrNone;
}

// Puts a byte in front of those already given back: it is the next one handed out.
aErr PushFront(aStream* stream, uint8_t byte) {
  aErr err = Reserve(stream);
  if (err != aErrNone) return err;
  stream->readPosition = (stream->readPosition + stream->capacity - 1) % stream->capacity;
  stream->pushBack[stream->readPosition] = byte;
  ++stream->count;
  return aErrNone;
}

// Gives bytes back so that the next reads hand them out first, in the order given.
aErr GiveBack(aStream* stream, const uint8_t* bytes, uint64_t length) {
  for (uint64_t i = length; i > 0; --i) {
    aErr err = PushFront(stream, bytes[i - 1]);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

// The next byte: the oldest given back, else one from the transport.
aErr NextByte(aStream* stream, uint8_t* byte) {
  if (stream->count > 0) {
    *byte = stream->pushBack[stream->readPosition];
    stream->readPosition = (stream->readPosition + 1) % stream->capacity;
    --stream->count;
    return aErrNone;
  }
  return stream->get(byte, stream->reference);
}

// Working memory for a read: on the stack when small, else on the heap.
class WorkBuffer {
 public:
  explicit WorkBuffer(uint64_t size) {
    if (size <= kStackWork) {
      data_ = local_;
    } else if (size <= SIZE_MAX) {
      heap_ = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
      data_ = heap_;
    }
  }
  ~WorkBuffer() { free(heap_); }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  uint8_t* data() { return data_; }

 private:
  uint8_t local_[kStackWork];
  uint8_t* heap_ = nullptr;
  uint8_t* data_ = nullptr;
};

}  // namespace

extern "C" {

bool aStream_IsValid(const aStream* stream) {
  return stream != nullptr && stream->magic == aSTREAM_MAGIC;
}

aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                        void* reference) {
  aStream* stream = static_cast<aStream*>(calloc(1, sizeof(aStream)));
  if (stream == nullptr) return nullptr;
  stream->get = get;
  stream->put = put;
  stream->write = write;
  stream->del = del;
  stream->reference = reference;
  stream->magic = aSTREAM_MAGIC;
  return stream;
}

void* aStream_GetReference(const aStream* stream, aStreamDeleteProc del) {
  if (!aStream_IsValid(stream) || del == nullptr || stream->del != del) return nullptr;
  return stream->reference;
}

aErr aStream_Destroy(aStream** stream) {
  if (stream == nullptr) return aErrParam;
  aStream* record = *stream;
  *stream = nullptr;
  if (!aStream_IsValid(record)) return aErrParam;
  aErr err = record->del != nullptr ? record->del(record->reference) : aErrNone;
  free(record->pushBack);
  record->magic = 0;
  free(record);
  return err;
}

aErr aStreamBufferChar(aStream* stream, uint8_t byte) {
  if (!aStream_IsValid(stream)) return aErrParam;
  return PushBack(stream, byte);
}

aErr aStream_Read(aStream* stream, void* buffer, uint64_t size) {
  if (!aStream_IsValid(stream) || buffer == nullptr) return aErrParam;
  if (stream->get == nullptr) return aErrMode;
  if (size == 0) return aErrNone;
  WorkBuffer work(size);
  if (work.data() == nullptr) return aErrResource;
  uint64_t obtained = 0;
  aErr err = aErrNone;
  while (obtained < size) {
    err = NextByte(stream, &work.data()[obtained]);
    if (err != aErrNone) break;
    ++obtained;
  }
  switch (err) {
    case aErrNone:
      memcpy(buffer, work.data(), static_cast<size_t>(size));
      return aErrNone;
    case aErrNotReady: {
      aErr kept = GiveBack(stream, work.data(), obtained);
      return kept != aErrNone ? kept : aErrNotReady;
    }
    case aErrEOF:
      memcpy(buffer, work.data(), static_cast<size_t>(obtained));
      return aErrEOF;
    default:
      return err;
  }
}

aErr aStream_Write(aStream* stream, const void* data, uint64_t length) {
  if (!aStream_IsValid(stream) || data == nullptr) return aErrParam;
  if (stream->write == nullptr && stream->put == nullptr) return aErrMode;
  if (length == 0) return aErrNone;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (stream->write != nullptr && (length > 1 || stream->put == nullptr)) {
    return stream->write(bytes, length, stream->reference);
  }
  for (uint64_t i = 0; i < length; ++i) {
    aErr err = stream->put(&bytes[i], stream->reference);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

aErr aStream_ReadRecord(aStream* stream, void* buffer, uint64_t* length, uint64_t size, const void* terminator,
                        uint64_t terminatorLength) {
  if (length != nullptr) *length = 0;
  if (!aStream_IsValid(stream) || buffer == nullptr || length == nullptr || terminator == nullptr ||
      terminatorLength == 0 || size == 0) {
    return aErrParam;
  }
  if (stream->get == nullptr) return aErrMode;
  const uint8_t* term = static_cast<const uint8_t*>(terminator);
  // The working buffer holds the stored bytes (stored) followed by the bytes that match the
  // terminator so far (pending). It never holds more than size - 1 + terminatorLength bytes.
  uint64_t room = size + terminatorLength;
  if (room < size) return aErrParam;
  WorkBuffer work(room);
  uint8_t* taken = work.data();
  if (taken == nullptr) return aErrResource;
  uint64_t stored = 0;
  uint64_t pending = 0;
  for (;;) {
    uint8_t byte = 0;
    aErr err = NextByte(stream, &byte);
    if (err == aErrNotReady) {
      aErr kept = GiveBack(stream, taken, stored + pending);
      return kept != aErrNone ? kept : aErrNotReady;
    }
    if (err == aErrEOF) {
      // A partial terminator at the end of the stream is data.
      stored += pending;
      pending = 0;
      if (stored == 0) return aErrEOF;
      break;
    }
    if (err != aErrNone) return err;
    taken[stored + pending] = byte;
    ++pending;
    // Keep the longest tail that still matches the start of the terminator; the bytes before it
    // can no longer belong to a terminator and become data.
    while (pending > 0 && memcmp(&taken[stored], term, static_cast<size_t>(pending)) != 0) {
      ++stored;
      --pending;
    }
    if (pending == terminatorLength) {
      pending = 0;  // the terminator is consumed, not stored
      break;
    }
    if (stored >= size) break;
  }
  // A record cut at size bytes leaves whatever followed in the stream.
  if (stored + pending > size) {
    uint64_t keep = stored < size ? stored : size;
    aErr kept = GiveBack(stream, &taken[keep], stored + pending - keep);
    if (kept != aErrNone) return kept;
    stored = keep;
  }
  memcpy(buffer, taken, static_cast<size_t>(stored));
  *length = stored;
  return aErrNone;
}

aErr aStream_WriteRecord(aStream* stream, const void* data, uint64_t length, const void* terminator,
                         uint64_t terminatorLength) {
  if (!aStream_IsValid(stream) || data == nullptr || terminator == nullptr || terminatorLength == 0) {
    return aErrParam;
  }
  aErr err = aStream_Write(stream, data, length);
  if (err != aErrNone) return err;
  return aStream_Write(stream, terminator, terminatorLength);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, uint64_t size, const char* terminatorText) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (buffer == nullptr || size < 2 || terminatorText == nullptr) return aErrParam;
  uint64_t length = 0;
  aErr err = aStream_ReadRecord(stream, buffer, &length, size - 1, terminatorText, strlen(terminatorText));
  if (err != aErrNone) {
    buffer[0] = '\0';
    return err;
  }
  buffer[length] = '\0';
  return aErrNone;
}

aErr aStream_ReadCString(aStream* stream, char* buffer, uint64_t size) {
  static const char kNul[1] = {'\0'};
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (buffer == nullptr || size < 2) return aErrParam;
  uint64_t length = 0;
  aErr err = aStream_ReadRecord(stream, buffer, &length, size - 1, kNul, 1);
  if (err != aErrNone) {
    buffer[0] = '\0';
    return err;
  }
  buffer[length] = '\0';
  return aErrNone;
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
  if (!aStream_IsValid(stream) || text == nullptr) return aErrParam;
  return aStream_Write(stream, text, strlen(text) + 1);
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminatorText) {
  if (!aStream_IsValid(stream) || text == nullptr || terminatorText == nullptr) return aErrParam;
  aErr err = aStream_Write(stream, text, strlen(text));
  if (err != aErrNone) return err;
  return aStream_Write(stream, terminatorText, strlen(terminatorText) + 1);
}

aErr aStream_Flush(aStream* from, aStream* to) {
  if (!aStream_IsValid(from) || !aStream_IsValid(to)) return aErrParam;
  if (from->get == nullptr || to->put == nullptr) return aErrMode;
  for (;;) {
    uint8_t byte = 0;
    aErr err = from->get(&byte, from->reference);
    if (err == aErrEOF) return aErrNone;
    if (err != aErrNone) return err;
    err = to->put(&byte, to->reference);
    if (err != aErrNone) return err;
  }
}

}  // extern "C"
