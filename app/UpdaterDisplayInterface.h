// The display every update operation reports through. The update logic never prints; a front end
// supplies the display (the console one is CLI_Display).
#pragma once

class UpdaterDisplayInterface {
 public:
  enum Level { LEVEL_INFO = 0, LEVEL_ERROR = 1 };

  // Start (true) or end (false) a progress display.
  virtual void display_progress(bool on) = 0;
  // Redraw the progress bar for a fraction from 0 to 1; label may be null.
  virtual void update_progress(double fraction, const char* label) = 0;
  // Advance (true) or clear (false) the busy indicator; label may be null.
  virtual void update_spinner(bool on, const char* label) = 0;
  virtual void info_message(const char* text) = 0;
  virtual void error_message(const char* text) = 0;

  void mute_messages(bool mute) { muted = mute; }
  // printf-style; the text is cut to 2047 characters. LEVEL_ERROR goes to error_message, any other
  // level to info_message. Muting silences this call only, not the progress displays.
  void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 protected:
  // Not deleted through this interface: displays are owned by their concrete type.
  ~UpdaterDisplayInterface() = default;

 private:
  bool muted = false;
};
