// A display that keeps every message instead of printing it: information and errors apart, and all of
// them in order with "I:" or "E:" in front.
#pragma once

#include <string>
#include <vector>

#include "app/UpdaterDisplayInterface.h"

namespace testsupport {

class RecordingDisplay final : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char* text) override {
    info.push_back(text);
    lines.push_back(std::string("I:") + text);
  }
  void error_message(const char* text) override {
    errors.push_back(text);
    lines.push_back(std::string("E:") + text);
  }

  // The information lines, each followed by a newline.
  std::string All() const {
    std::string text;
    for (const std::string& line : info) text += line + "\n";
    return text;
  }

  std::vector<std::string> info;
  std::vector<std::string> errors;
  std::vector<std::string> lines;
};

}  // namespace testsupport
