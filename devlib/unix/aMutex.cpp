/*
 * Wraps a pthread mutex in a heap record that carries a name and a magic value checked by every
 * call. Create allocates and initialises the record, and it is valid only once the magic is set.
 * Lock, TryLock and Unlock translate pthread error codes into aErr values. Destroy frees the
 * record unless the mutex is still locked.
 */
#include "devlib/common/aMutex.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMutexMagic = 0xFACE;

}  // namespace

struct aMutex {
  uint32_t magic;         // kMutexMagic while alive
  pthread_mutex_t mutex;  // default attributes: not recursive, no owner checks
  char name[aMUTEX_MAX_NAME + 1];
};

namespace {

bool IsValid(const aMutex* mutex) {
  return mutex != nullptr && mutex->magic == kMutexMagic;
}

}  // namespace

extern "C" {

aMutex* aMutex_Create(const char* name) {
  if (name == nullptr) name = "";
  // Counting stops one past the limit, so an overlong name is refused without reading beyond that
  // point.
  size_t length = strnlen(name, aMUTEX_MAX_NAME + 1);
  if (length > aMUTEX_MAX_NAME) return nullptr;
  aMutex* mutex = static_cast<aMutex*>(calloc(1, sizeof(aMutex)));
  if (mutex == nullptr) return nullptr;
  // The magic is still zero here, so a failed init frees a record that never counted as valid.
  if (pthread_mutex_init(&mutex->mutex, nullptr) != 0) {
    free(mutex);
    return nullptr;
  }
  memcpy(mutex->name, name, length);
  mutex->name[length] = '\0';
  // Set last, so IsValid accepts the record only after its mutex and name are in place.
  mutex->magic = kMutexMagic;
  return mutex;
}

const char* aMutex_Identifier(const aMutex* mutex) {
  // An invalid handle yields an empty string rather than null, so callers can print the result
  // directly.
  return IsValid(mutex) ? mutex->name : "";
}

aErr aMutex_Lock(aMutex* mutex) {
  if (!IsValid(mutex)) return aErrParam;
  switch (pthread_mutex_lock(&mutex->mutex)) {
    case 0:
      return aErrNone;
    case EINVAL:
      return aErrParam;
    case EDEADLK:
      return aErrDuplicate;
    default:
      return aErrUnknown;
  }
}

aErr aMutex_TryLock(aMutex* mutex) {
  if (!IsValid(mutex)) return aErrParam;
  switch (pthread_mutex_trylock(&mutex->mutex)) {
    case 0:
      return aErrNone;
    case EINVAL:
      return aErrParam;
    case EBUSY:
      return aErrBusy;
    default:
      return aErrUnknown;
  }
}

aErr aMutex_Unlock(aMutex* mutex) {
  if (!IsValid(mutex)) return aErrParam;
  switch (pthread_mutex_unlock(&mutex->mutex)) {
    case 0:
      return aErrNone;
    case EINVAL:
      return aErrParam;
    case EPERM:
      return aErrPermission;
    default:
      return aErrUnknown;
  }
}

aErr aMutex_Destroy(aMutex** handle) {
  if (handle == nullptr) return aErrParam;
  aMutex* mutex = *handle;
  // The caller's pointer is cleared, but nothing is freed, since the record is not a live mutex.
  if (!IsValid(mutex)) {
    *handle = nullptr;
    return aErrParam;
  }
  aErr result;
  switch (pthread_mutex_destroy(&mutex->mutex)) {
    case 0:
      result = aErrNone;
      break;
    case EBUSY:
      // Still locked: the owner will unlock it through this record, so the record must outlive
      // this call. The handle stays with the caller, who can unlock and destroy again.
      return aErrBusy;
    case EINVAL:
      result = aErrParam;
      break;
    case EAGAIN:
      result = aErrResource;
      break;
    default:
      result = aErrUnknown;
      break;
  }
  // Any failure other than EBUSY still frees the record and clears the handle, and that error is
  // returned.
  mutex->magic = 0;
  free(mutex);
  *handle = nullptr;
  return result;
}

}  // extern "C"
