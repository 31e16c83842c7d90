// The console display: messages on the standard streams, progress bar and spinner drawn only when
// standard output is a terminal.
#pragma once

#include <cstdio>

#include "app/UpdaterDisplayInterface.h"

class CLI_Display final : public UpdaterDisplayInterface {
 public:
  // Makes standard output and standard error unbuffered, so partial progress lines appear at once
  // and the two streams keep the order of the calls on one terminal.
  CLI_Display();

  // Information, the progress bar and the spinner go to standard error instead of standard output
  // (--json keeps standard output for the document).
  void InformationToStandardError();

  void display_progress(bool on) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool on, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;

 private:
  FILE* info_ = stdout;
};
