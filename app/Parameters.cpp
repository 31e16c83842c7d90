#include "app/Parameters.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/Log.h"
#include "app/UpdaterDisplayInterface.h"
#include "devlib/common/aDirectory.h"
#include "server/HTTPRequest.h"

const OptionEntry g_rgOptions[] = {
    {1, "-B", false},     {1, "-L", false},        {1, "-D", false}, {1, "-G", false}, {1, "-I", false},
    {1, "-U", false},     {1, "-OVERRIDE", false}, {1, "-N", false}, {1, "-Y", false}, {1, "-C", false},
    {1, "-J", false},     {0, "-h", false},        {0, "-H", false}, {2, "-n", false}, {2, "-X", true},
    {2, "-Z", true},      {2, "-m", true},         {2, "-i", true},  {2, "-b", true},  {2, "-d", true},
    {2, "-t", true},      {2, "-f", true},         {2, "-r", true},  {2, "-s", true},  {2, "-o", true},
    {2, "-e", false},     {2, "-l", true},         {2, "-k", true},  {2, "-u", true},  {2, "-P", true},
    {0, "--help", false},
    {2, "--json", false, true},
    {2, "--deadline", true, true},
    {-1, nullptr, false},
};

namespace {

constexpr size_t kHomeDirectoryReserve = 2048;

size_t LeadingHyphens(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] == '-') ++n;
  return n;
}

// The table entry an option text selects: an exact match, else the one entry the text is a leading
// part of (same number of leading hyphens). Null for no match or an ambiguous abbreviation. Late
// entries are looked at only when the others leave the text matching nothing (see OptionEntry).
const OptionEntry* FindOption(std::string_view text) {
  const size_t hyphens = LeadingHyphens(text);
  for (bool late : {false, true}) {
    const OptionEntry* abbreviated = nullptr;
    int candidates = 0;
    for (const OptionEntry* entry = g_rgOptions; entry->identifier != -1; ++entry) {
      if (entry->late != late) continue;
      std::string_view name(entry->text);
      if (name == text) return entry;
      if (LeadingHyphens(name) == hyphens && name.starts_with(text)) {
        abbreviated = entry;
        ++candidates;
      }
    }
    if (candidates == 1) return abbreviated;
    if (candidates > 1) return nullptr;
  }
  return nullptr;
}

bool AllOf(const char* text, const char* digits) {
  return text[strspn(text, digits)] == '\0';
}

unsigned long ParseWhole(const char* text, char** end, const char* digits, int base) {
  if (end == nullptr || text == nullptr || *text == '\0' || !AllOf(text, digits)) return 0;
  errno = 0;
  unsigned long value = strtoul(text, end, base);
  // Too large for the type: saturate, so callers' range checks see it as out of range.
  if (errno == ERANGE) value = ~0ul;
  return value;
}

bool HasHexPrefix(const std::string& text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// -d and -r: an optional 0x prefix, then hexadecimal. A value of 0 or one beyond 32 bits is not a
// serial number (a mistyped ninth digit must not select some other device).
bool ParseSerial(const std::string& argument, const char* prefixLogLine, uint32_t& serial, std::string& shown) {
  shown = argument;
  if (HasHexPrefix(shown)) {
    Log::log(DEBUG_Updater, "%s", prefixLogLine);
    shown.erase(0, 2);
  }
  char* end = nullptr;
  unsigned long value = _get_hex_arg(shown.c_str(), &end);
  if (value == 0 || value > 0xFFFFFFFFul) {
    serial = 0;
    return false;
  }
  serial = static_cast<uint32_t>(value);
  return true;
}

// Decimal 32-bit value; a text that is not all digits, or is beyond 32 bits, gives 0.
uint32_t ParseDecimal32(const std::string& argument) {
  char* end = nullptr;
  unsigned long value = _get_int_arg(argument.c_str(), &end);
  return value > 0xFFFFFFFFul ? 0 : static_cast<uint32_t>(value);
}

// -b: a decimal build number from 0 to 4294967295 and nothing else. A slip of the keyboard must not
// turn into build 0, which means "the latest": that would fetch or install a build nobody asked for.
bool ParseBuild(const std::string& argument, uint32_t& build) {
  if (argument.empty() || !AllOf(argument.c_str(), "0123456789")) return false;
  uint64_t value = 0;
  for (char c : argument) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFu) return false;
  }
  build = static_cast<uint32_t>(value);
  return true;
}

// -d naming several devices: "all", "all:<model>", or serial numbers separated by commas (each as a
// single -d takes it). Neither form is a serial number, so a single device's -d never comes here.
bool IsDeviceSet(const std::string& argument) {
  return argument == "all" || argument.starts_with("all:") || argument.find(',') != std::string::npos;
}

bool ParseDeviceSet(UpdaterDisplayInterface& display, const std::string& argument, Parameters& p) {
  using L = UpdaterDisplayInterface;
  p.serialNumber = 0;
  p.serialNumbers.clear();
  p.allDevices = false;
  p.allModel.clear();
  if (argument == "all:") {  // a model must follow the colon
    display.message(L::LEVEL_ERROR, "Invalid serial number obtained from argument [%s]", argument.c_str());
    return false;
  }
  if (argument == "all" || argument.starts_with("all:")) {
    p.allDevices = true;
    p.allModel = argument == "all" ? std::string() : argument.substr(4);
    return true;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = argument.find(',', start);
    const std::string item = argument.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    uint32_t serial = 0;
    std::string shown;
    if (!ParseSerial(item, "Discarding '0x' serial number prefix\n", serial, shown)) {
      display.message(L::LEVEL_ERROR, "Invalid serial number obtained from argument [%s]", shown.c_str());
      p.serialNumbers.clear();
      return false;
    }
    bool repeated = false;
    for (uint32_t known : p.serialNumbers) repeated = repeated || known == serial;
    if (!repeated) p.serialNumbers.push_back(serial);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// -P: how many devices at once, 1 to 32.
bool ParseParallelLimit(UpdaterDisplayInterface& display, const std::string& argument, Parameters& p) {
  const uint32_t limit = ParseDecimal32(argument);
  if (limit < 1 || limit > 32) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Invalid number of devices at once [%s], must be 1 to 32", argument.c_str());
    return false;
  }
  p.parallelLimit = limit;
  return true;
}

// --deadline: the seconds each device's update is given, 0 for no limit; decimal digits only.
bool ParseDeadline(UpdaterDisplayInterface& display, const std::string& argument, Parameters& p) {
  uint32_t seconds = 0;
  if (!ParseBuild(argument, seconds)) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Invalid deadline [%s], must be a number of seconds (0: no limit)", argument.c_str());
    return false;
  }
  p.deadlineSeconds = seconds;
  return true;
}

void RefuseBuild(UpdaterDisplayInterface& display, const std::string& text) {
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Build number '%s' must be an number", text.c_str());
}

// Applies one accepted option; returns false when it fails the command line.
bool ApplyOption(UpdaterDisplayInterface& display, const OptionEntry& option, const std::string& argument,
                 Parameters& p) {
  using L = UpdaterDisplayInterface;
  switch (option.text[1]) {
    case 'B':
      p.commands.Set(CMD_LIST_BUILDS);
      break;
    case 'L':
      p.commands.Set(CMD_LIST_LOCAL_BUILDS);
      break;
    case 'D':
      p.commands.Set(CMD_DISCOVER);
      break;
    case 'G':
      p.commands.Set(CMD_GET_BUILD);
      break;
    case 'I':
      p.commands.Set(CMD_INFO);
      break;
    case 'U':
      p.commands.Set(CMD_UPDATE);
      break;
    case 'N':
      p.commands.Set(CMD_FINGERPRINT);
      break;
    case 'C':
      p.commands.Set(CMD_CHECK);
      break;
    case 'J':
      p.commands.Set(CMD_JWT);
      break;
    case 'O':
      p.override = true;
      break;
    case 'Y':
      display.message(L::LEVEL_ERROR, "Unhandled command: [%s]", option.text);
      return false;
    case 'X': {
      p.logMaskGiven = true;
      const char* text = argument.c_str();
      char* end = nullptr;
      unsigned long mask = strtoul(text, &end, HasHexPrefix(argument) ? 16 : 10);
      if (end != nullptr && *end != '\0') {
        display.message(L::LEVEL_ERROR, "Invalid format for \"%s\" parameter, unprocessed characters [%s]", option.text,
                        end);
      } else {
        p.logMask = static_cast<uint32_t>(mask);
        Log::ActivatePackage(p.logMask);
      }
      break;
    }
    case 'd': {
      if (IsDeviceSet(argument)) return ParseDeviceSet(display, argument, p);
      p.serialNumbers.clear();
      p.allDevices = false;
      std::string shown;
      if (!ParseSerial(argument, "Discarding '0x' serial number prefix\n", p.serialNumber, shown)) {
        display.message(L::LEVEL_ERROR, "Invalid serial number obtained from argument [%s]", shown.c_str());
        return false;
      }
      break;
    }
    case 'r': {
      std::string shown;
      if (!ParseSerial(argument, "Discarding '0x' router serial number prefix\n", p.routerSerialNumber, shown)) {
        display.message(L::LEVEL_ERROR, "Invalid router serial number obtained from argument [%s]", shown.c_str());
        return false;
      }
      break;
    }
    case 'b': {
      uint32_t build = 0;
      if (!ParseBuild(argument, build)) {
        RefuseBuild(display, argument);
        return false;
      }
      p.build = std::to_string(build);
      break;
    }
    case 'o':
      p.baudRate = ParseDecimal32(argument);
      break;
    case 't':
      p.transportGiven = true;
      if (argument.compare(0, 3, "USB") == 0) {
        p.transport = TRANSPORT_USB;
      } else if (argument.compare(0, 3, "TCP") == 0) {
        p.transport = TRANSPORT_TCPIP;
      } else if (argument.compare(0, 7, "RECOVER") == 0) {
        p.transport = TRANSPORT_RECOVER;
      } else {
        display.message(L::LEVEL_ERROR,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                        argument.c_str());
        p.transport = 0;
        return false;
      }
      break;
    case 'm':
      p.ueiBytesLoad = argument.starts_with('1') || argument.starts_with("true");
      break;
    case 's':
      p.serialPort = argument;
      break;
    case 'f':
      p.birdFile = argument;
      break;
    case 'i':
      p.directory = argument;
      break;
    case 'k':
      p.logFile = argument;
      break;
    case 'l':
      p.logMessage = argument;
      break;
    case 'u':
      p.serverUrl = argument;
      break;
    case 'e':
      p.echo = true;
      break;
    case 'n':
      p.optionN = true;
      break;
    case 'Z':
      p.commands.Set(CMD_Z);
      break;
    case '-':  // "--json", "--deadline"; "--help" is handled as help before options are applied
      if (std::string_view(option.text) == "--deadline") return ParseDeadline(display, argument, p);
      p.json = true;
      break;
    case 'P':
      return ParseParallelLimit(display, argument, p);
  }
  return true;
}

}  // namespace

unsigned long _get_hex_arg(const char* text, char** end) {
  return ParseWhole(text, end, "0123456789ABCDEFabcdef", 16);
}

unsigned long _get_int_arg(const char* text, char** end) {
  return ParseWhole(text, end, "0123456789", 10);
}

int _validate_params(Parameters&) {
  return 0;
}

int _release_params(Parameters& parameters) {
  parameters.buffer.reset();
  return 0;
}

int _get_params(UpdaterDisplayInterface& display, int argc, const char* const* argv, Parameters& p) {
  p = Parameters();
  if (argc > 0 && argv[0] != nullptr) {
    std::string_view path(argv[0]);
    size_t cut = path.find_last_of("/\\");
    p.programName = std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
  } else {
    p.programName = "Updater";
  }
  {
    std::string home(kHomeDirectoryReserve, '\0');
    if (aDirectory_GetHomeDirectory(home.data(), home.size()) != aErrNone) home[0] = '\0';
    home.resize(strlen(home.c_str()));
    p.homeDirectory = home;
  }
  Log::log(DEBUG_APP, "Home directory:[%s]\n", p.homeDirectory.c_str());

  int result = 0;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr || argv[i][0] != '-') continue;  // positional words are ignored
    std::string_view word(argv[i]);
    size_t eq = word.find('=');
    std::string_view text = word.substr(0, eq);
    bool attached = eq != std::string_view::npos;
    const OptionEntry* option = FindOption(text);
    if (option == nullptr) continue;
    if (option->identifier == 0) {
      // Help ends the scan at once; failures noted so far no longer count.
      p.commands.Set(CMD_HELP);
      p.helpRequested = true;
      result = 0;
      break;
    }
    std::string argument;
    if (option->takesArgument) {
      if (attached) {
        argument = std::string(word.substr(eq + 1));
      } else if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-') {
        argument = argv[++i];
      } else {
        // Missing argument: skipped, and the next word is examined in its turn. A build left out
        // ("-b" last, or "-b -1") is refused rather than read as "the latest".
        if (option->text[1] == 'b') {
          RefuseBuild(display, i + 1 < argc && argv[i + 1] != nullptr ? argv[i + 1] : "");
          result = 1;
        }
        continue;
      }
    } else if (attached) {
      continue;  // an argument where none is taken: skipped
    }
    if (!ApplyOption(display, *option, argument, p)) result = 1;
  }

  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", p.programName.c_str());
  for (int i = 0; i < argc; ++i) {
    std::string word = argv[i] != nullptr ? argv[i] : "";
    // A server URL may carry a user name and password (-u http://user:password@host/...).
    if (word.find("://") != std::string::npos) word = HTTPRequest::Redacted(word);
    Log::log(DEBUG_APP, "\t[%s]\n", word.c_str());
  }
  if (result == 0) result = _validate_params(p);
  return result;
}
