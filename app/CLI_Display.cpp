#include "app/CLI_Display.h"

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Width of a progress line without label; a label narrows the bar so the line keeps one length.
constexpr int kBarWidth = 69;
constexpr char kBarText[] = "=====================================================================";
static_assert(sizeof kBarText - 1 == kBarWidth);
constexpr int kClearWidth = 88;

bool IsTerminal(FILE* stream) {
  return isatty(fileno(stream)) == 1;
}

void ClearLine(FILE* stream) {
  fprintf(stream, "\r%*s\r", kClearWidth, " ");
}

}  // namespace

CLI_Display::CLI_Display() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool on) {
  if (!IsTerminal(info_)) return;
  // Starting draws nothing: the first update_progress draws the bar.
  if (!on) ClearLine(info_);
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (!IsTerminal(info_)) return;
  // Out-of-range and NaN fractions are held to [0, 1] so the bar never leaves its width.
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  int width = kBarWidth;
  if (label != nullptr) {
    size_t labelLength = strlen(label);
    // A label too long to leave room for a bar draws a bar of width 0.
    width = labelLength + 4 >= static_cast<size_t>(kBarWidth) ? 0 : kBarWidth - static_cast<int>(labelLength) - 4;
  }
  int filled = static_cast<int>(width * fraction);
  int percent = static_cast<int>(fraction * 100.0);
  // At 100 % the padding width is -1, which printf takes as a left-justified width of 1: one space.
  int padding = width - filled - 1;
  if (label == nullptr) {
    fprintf(info_, "\r[%.*s>%*s] (%3d%% ) ", filled, kBarText, padding, "", percent);
  } else {
    fprintf(info_, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBarText, padding, "", percent);
  }
}

void CLI_Display::update_spinner(bool on, const char* label) {
  // One position for the whole process: a spinner continues where the previous one stopped.
  static unsigned char frame = 0;
  static const char* const kFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
  if (!IsTerminal(info_)) return;
  if (!on) {
    ClearLine(info_);
    return;
  }
  if (label == nullptr) {
    fprintf(info_, "\r %s      \r", kFrames[frame]);
  } else {
    fprintf(info_, "\r (%s) %s      \r", label, kFrames[frame]);
  }
  frame = static_cast<unsigned char>((frame + 1) % 8);
}

void CLI_Display::InformationToStandardError() {
  info_ = stderr;
}

void CLI_Display::info_message(const char* text) {
  fprintf(info_, "%s\n", text);
}

void CLI_Display::error_message(const char* text) {
  fprintf(stderr, "%s\n", text);
}
