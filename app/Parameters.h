// The command line: command bits, the parameters record, the option table and its scanner.
#pragma once

#include "server/ServerDefaults.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class UpdaterDisplayInterface;

enum COMMANDS : uint32_t {
  CMD_DISCOVER = 0x00000001,
  CMD_UPDATE = 0x00000002,
  CMD_LIST_BUILDS = 0x00000004,
  CMD_GET_BUILD = 0x00000008,
  CMD_INFO = 0x00000010,
  CMD_CHECK = 0x00000020,
  CMD_FINGERPRINT = 0x00000040,
  CMD_Z = 0x00000080,
  CMD_JWT = 0x00000100,
  CMD_LIST_LOCAL_BUILDS = 0x00000200,
  CMD_HELP = 0x80000000,
};

// "Some command was given" asks for any bit of this mask. It also covers 0x400, 0x10000 and
// 0x20000, which no option sets.
constexpr uint32_t CMD_ANY_MASK = 0x000307FF;

class CommandsClass {
 public:
  // ORs the bits in; true when the word is non-zero afterwards.
  bool Set(uint32_t bits) {
    word_ |= bits;
    return word_ != 0;
  }
  bool IsSet(uint32_t bits) const { return (word_ & bits) != 0; }
  uint32_t Word() const { return word_; }

 private:
  uint32_t word_ = 0;
};

// Values of Parameters::transport: the link types USB and TCPIP, or the recovery choice.
constexpr uint32_t TRANSPORT_USB = 1;
constexpr uint32_t TRANSPORT_TCPIP = 2;
constexpr uint32_t TRANSPORT_RECOVER = 255;

// The update server used when -u is not given.
constexpr const char* DEFAULT_SERVER_HOST = UPDATE_SERVER_DEFAULT_HOST;
constexpr const char* DEFAULT_SERVER_URL = UPDATE_SERVER_DEFAULT_URL;

struct Parameters {
  CommandsClass commands;
  uint32_t serialNumber = 0;
  uint32_t routerSerialNumber = 0;
  uint32_t transport = TRANSPORT_USB;
  bool transportGiven = false;
  std::string serialPort;
  uint32_t baudRate = 115200;
  uint8_t moduleAddress = 0;
  std::string birdFile;
  std::string logMessage;
  std::string build;
  bool echo = false;
  std::string serverUrl = DEFAULT_SERVER_URL;
  bool optionN = false;
  std::string directory;
  std::string programName;
  std::string homeDirectory;
  std::string logMode = "a+";
  std::string logFile = "Updater.log";
  bool override = false;
  bool ueiBytesLoad = true;
  uint32_t logMask = 0;
  bool logMaskGiven = false;
  bool helpRequested = false;
  // --json: standard output carries one JSON document of the run's results; the text goes to standard error.
  bool json = false;
  // Several devices (-d with a comma-separated list, -d all or -d all:<model>); serialNumber stays 0.
  std::vector<uint32_t> serialNumbers;
  bool allDevices = false;
  std::string allModel;
  // -P: at most this many devices worked on at once; 0 when not given.
  uint32_t parallelLimit = 0;
  // --deadline: the seconds each device's update is given (0: no limit); not given: it follows the file's
  // size and the link.
  std::optional<uint32_t> deadlineSeconds;
  // Owned scratch buffer; nothing in this program allocates it, _release_params frees it.
  std::unique_ptr<char[]> buffer;
};

// One row of the option table. identifier: 0 help, 1 command, 2 parameter, -1 ends the table.
// A late entry was added after the table's abbreviations were in use: it is selected by its full text, or
// by a leading part that selects no entry before it and is not ambiguous among them, so adding it changes
// what no existing command line means ("--" still selects "--help", not an ambiguity).
struct OptionEntry {
  int identifier;
  const char* text;
  bool takesArgument;
  bool late = false;
};
extern const OptionEntry g_rgOptions[];

// Fills the record from the command line; 0 when it is acceptable, 1 otherwise. Option errors that
// fail the line (-Y, a bad -d, -r or -t) are reported through the display; other malformed options
// are skipped silently.
// Whether the command line named several devices (a -d list or -d all).
inline bool _several_devices(const Parameters& p) {
  return p.allDevices || !p.serialNumbers.empty();
}

int _get_params(UpdaterDisplayInterface& display, int argc, const char* const* argv, Parameters& parameters);
int _validate_params(Parameters& parameters);
int _release_params(Parameters& parameters);

// Whole-text number parsers: the value when every character is a digit of the base (and the text
// is not empty), with *end set past the text; otherwise 0 and *end untouched. Null end gives 0.
unsigned long _get_hex_arg(const char* text, char** end);
unsigned long _get_int_arg(const char* text, char** end);
