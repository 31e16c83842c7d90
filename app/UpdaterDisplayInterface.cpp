#include "app/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "app/SafeText.h"

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
  if (muted) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) text[0] = '\0';  // an encoding error shows as an empty line rather than garbage
  // Whatever an argument carried, nothing but the line's own layout reaches the terminal.
  const std::string line = SafeLine(text);
  if (level == LEVEL_ERROR) {
    error_message(line.c_str());
  } else {
    info_message(line.c_str());
  }
}
