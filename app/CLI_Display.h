// The console display: messages on the standard streams, progress bar and spinner drawn only when
// standard output is a terminal.
#pragma once

#include "app/UpdaterDisplayInterface.h"

class CLI_Display final : public UpdaterDisplayInterface {
 public:
  // Makes standard output and standard error unbuffered, so partial progress lines appear at once
  // and the two streams keep the order of the calls on one terminal.
  CLI_Display();

  void display_progress(bool on) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool on, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
};
