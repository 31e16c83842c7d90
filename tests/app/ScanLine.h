// The option scanner run on one command line: its result, the parameters record it leaves and the messages it
// showed. For the scanner's tests.
#pragma once

#include <string>
#include <vector>

#include "app/Log.h"
#include "app/Parameters.h"
#include "tests/support/RecordingDisplay.h"

namespace apptest {

struct Scan {
  int result;
  Parameters params;
  std::vector<std::string> messages;
};

// words follow the program's name, as on a command line.
inline Scan ScanLine(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/updater");
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  testsupport::RecordingDisplay display;
  Scan scan;
  scan.result = _get_params(display, static_cast<int>(words.size()), argv.data(), scan.params);
  scan.messages = display.lines;
  Log::DeactivatePackage(~0u);  // -X activates packages process-wide
  return scan;
}

// The words as a command line shows them, for a test's trace.
inline std::string Joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  return line;
}

}  // namespace apptest
