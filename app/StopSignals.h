// Ctrl-C (SIGINT) and SIGTERM while devices are being updated. The first one asks the updates under way to
// stop where the devices are left in a state a further -U finishes (they then say what each device holds);
// a second one, or one that comes while nothing stops cleanly, ends the process at once, as the signal does
// by default.
//
// The signals are never taken by a handler: they are blocked in every thread and read from a descriptor by a
// watcher thread of their own, which may lock and notify like any thread.
#pragma once

#include <thread>

#include "updater/UpdateLimits.h"

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, so that every thread started later inherits the mask.
  // Call first thing, before any thread exists. A signal that the process was started ignoring stays ignored.
  static void Block();

  // Starts the watcher. Without a watcher (it could not be started) the signals are unblocked again and act
  // as by default.
  explicit StopSignals(StopRequest& request);
  // Stops and joins the watcher.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void Watch();

  StopRequest& request_;
  int signalFd_ = -1;
  int wakeFd_ = -1;  // eventfd: written once to end the watcher
  std::thread watcher_;
};
