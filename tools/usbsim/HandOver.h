// Objects made on the owner's thread reach umockdev's worker thread through GLib, whose synchronisation
// ThreadSanitizer cannot see (GLib is not built with it). These mark the hand-over both ways, so the
// sanitizer still checks everything the two threads do with the object afterwards.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace usbsim {

inline void HandOver(void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(object);
#else
  (void)object;
#endif
}

inline void TakeOver(void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(object);
#else
  (void)object;
#endif
}

}  // namespace usbsim
