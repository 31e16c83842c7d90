// Drives the console display from the command line so tests can watch it on a real terminal or a
// pipe: each argument is one call.
//   progress:<fraction>[:<label>]  spinner[:<label>]  spinner-off  progress-on  progress-off
//   info:<text>  error:<text>  mute  unmute
#include <cstdlib>
#include <string>

#include "app/CLI_Display.h"

int main(int argc, char** argv) {
  CLI_Display display;
  for (int i = 1; i < argc; ++i) {
    std::string call = argv[i];
    std::string rest;
    size_t colon = call.find(':');
    if (colon != std::string::npos) {
      rest = call.substr(colon + 1);
      call.resize(colon);
    }
    if (call == "progress") {
      size_t labelAt = rest.find(':');
      double fraction = std::strtod(rest.c_str(), nullptr);
      if (labelAt == std::string::npos) {
        display.update_progress(fraction, nullptr);
      } else {
        display.update_progress(fraction, rest.c_str() + labelAt + 1);
      }
    } else if (call == "spinner") {
      display.update_spinner(true, colon == std::string::npos ? nullptr : rest.c_str());
    } else if (call == "spinner-off") {
      display.update_spinner(false, nullptr);
    } else if (call == "progress-on") {
      display.display_progress(true);
    } else if (call == "progress-off") {
      display.display_progress(false);
    } else if (call == "info") {
      display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", rest.c_str());
    } else if (call == "error") {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", rest.c_str());
    } else if (call == "mute") {
      display.mute_messages(true);
    } else if (call == "unmute") {
      display.mute_messages(false);
    } else {
      return 2;
    }
  }
  return 0;
}
