// The process-wide debug log. Each line belongs to one package bit and is written only while that
// bit is active; package 0 is always written. Lines go to one C stream (standard error in the tool).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

enum LogPackage : unsigned {
  DEBUG_Updater = 0x00000001,
  DEBUG_History = 0x00000002,
  DEBUG_Attributes = 0x00000004,
  DEBUG_BirdFile = 0x00000008,
  DEBUG_Network = 0x00000010,
  DEBUG_ServerComm = 0x00000020,
  // The help text names this bit DEBUG_Network as well; code names it by its value.
  DEBUG_Network_0x100 = 0x00000100,
  DEBUG_Network_SR = 0x00000200,
  DEBUG_Network_FIRM = 0x00000400,
  DEBUG_NXPSerial = 0x00001000,
  DEBUG_NXPSerial_E = 0x00002000,
  DEBUG_NXPSerial_SR = 0x00004000,
  DEBUG_APP = 0x00010000,
  DEBUG_iMXSerial = 0x10000000,
};

class Log {
 public:
  Log() {}
  ~Log() {}

  // Writes the formatted text (cut to 2047 characters) with one write call; adds no newline.
  static void log(unsigned package, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void SetOutput(FILE* stream);
  static void ActivatePackage(unsigned bits);
  static void DeactivatePackage(unsigned bits);

  // Set before any worker thread starts and only read afterwards.
  static uint32_t package_bitmask;
  static FILE* fh;
  // The firmware transfer clears it around its progress display, on each device's own thread when
  // several devices are updated at once.
  static std::atomic<bool> timestamped;
  static const char* TIMESTAMP_FORMAT;
  static const char* SEPARATOR;
};
