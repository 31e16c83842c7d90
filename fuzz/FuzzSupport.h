// Shared set-up of the fuzz targets: every debug log package on, written to /dev/null, so the
// log lines' formatting of untrusted bytes is exercised too.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "app/Log.h"

inline void FuzzLogToNowhere() {
  static bool done = false;
  if (done) return;
  done = true;
  FILE* sink = fopen("/dev/null", "w");
  if (sink == nullptr) abort();
  Log::SetOutput(sink);
  Log::ActivatePackage(0xFFFFFFFF);
}

// Stops the run with a crash the fuzzer records, for a broken invariant (not a sanitizer find).
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) abort(); \
  } while (0)
