// The beacon-interface lock: one process-wide owner at a time, recorded with its thread so that a
// stray release cannot free someone else's hold. See aBeaconInterface.h.
//
// gState guards the fields below and every read or write of CZMQ's interface setting made here;
// it is held only for those short steps, never while a caller holds the beacon-interface lock.
#include "devlib/common/aBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex gState;
std::condition_variable gReleased;               // signalled when the lock is given back
bool gHeld = false;                              // guarded by gState
std::thread::id gOwner;                          // guarded by gState
char gBackup[aBEACON_INTERFACE_TEXT_SIZE] = {};  // guarded by gState

// The copy handed out by the getters.
thread_local std::string tText;

bool accepted(const char* iface) {
  if (iface == nullptr) return false;
  if (iface[0] == '\0' || std::strcmp(iface, "*") == 0) return true;
  in_addr address{};
  return inet_pton(AF_INET, iface, &address) == 1;
}

// Waits for the lock, bounded; with gState held on entry and exit.
bool acquire(std::unique_lock<std::mutex>& state) {
  if (gHeld && gOwner == std::this_thread::get_id()) return false;  // not recursive: would wait for itself
  if (!gReleased.wait_for(state, std::chrono::milliseconds(aBEACON_INTERFACE_LOCK_WAIT_MS), [] { return !gHeld; })) {
    return false;
  }
  gHeld = true;
  gOwner = std::this_thread::get_id();
  return true;
}

bool heldHere() {
  return gHeld && gOwner == std::this_thread::get_id();
}

void release(std::unique_lock<std::mutex>& state) {
  gHeld = false;
  gOwner = std::thread::id();
  state.unlock();
  gReleased.notify_one();
}

const char* currentText() {
  const char* now = zsys_interface();
  tText = now != nullptr ? now : "";
  return tText.c_str();
}

bool setAndLock(const char* iface, bool backup) {
  if (!accepted(iface)) return false;
  std::unique_lock<std::mutex> state(gState);
  if (!acquire(state)) return false;
  if (backup) {
    const char* now = zsys_interface();
    std::snprintf(gBackup, sizeof gBackup, "%s", now != nullptr ? now : "");
  }
  zsys_set_interface(iface);
  return true;
}

}  // namespace

extern "C" {

bool zBeaconInterface_setAndLock(const char* iface) {
  return setAndLock(iface, false);
}

bool zBeaconInterface_backupSetAndLock(const char* iface) {
  return setAndLock(iface, true);
}

void zBeaconInterface_unlock(void) {
  std::unique_lock<std::mutex> state(gState);
  if (heldHere()) release(state);
}

void zBeaconInterface_restoreAndUnlock(void) {
  std::unique_lock<std::mutex> state(gState);
  if (!heldHere()) return;
  zsys_set_interface(gBackup);
  release(state);
}

const char* zBeaconInterface_get(void) {
  std::lock_guard<std::mutex> state(gState);
  return currentText();
}

const char* zBeaconInterface_getAndLock(void) {
  std::unique_lock<std::mutex> state(gState);
  if (!acquire(state)) return nullptr;
  return currentText();
}

const char* zBeaconInterface_getBackup(void) {
  std::lock_guard<std::mutex> state(gState);
  tText = gBackup;
  return tText.c_str();
}

const char* zBeaconInterface_getBackupAndLock(void) {
  std::unique_lock<std::mutex> state(gState);
  if (!acquire(state)) return nullptr;
  tText = gBackup;
  return tText.c_str();
}

}  // extern "C"
