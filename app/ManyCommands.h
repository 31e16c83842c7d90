// -U and -G for several devices (-d with a comma-separated list, -d all, -d all:<model>): the devices
// are worked on side by side, each through the same operation as a single device, with one progress
// line each and a summary at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Parameters.h"
#include "app/UpdaterDisplayInterface.h"
#include "updater/ManyDevices.h"
#include "updater/Updater.h"

// The progress of several devices on the console. On a terminal: one line per device (serial number,
// phase, percent, rate), redrawn in place. Otherwise: one whole line per device and phase, and each
// error as a whole line on standard error. Every line is written under one lock, in one write.
class ProgressBoard {
 public:
  explicit ProgressBoard(bool terminal);

  // A row for the device; rows are added before Start.
  size_t Add(uint32_t serial);
  // Draws the rows (terminal) before any work starts.
  void Start();
  void Phase(size_t row, const std::string& phase);
  // The update's own messages: its phases are read from them.
  void Info(size_t row, const char* text);
  void Error(size_t row, const char* text);
  void Progress(size_t row, double fraction);
  void Finish(size_t row, bool ok, uint32_t before, uint32_t after, double seconds);
  // The final drawing (terminal).
  void Stop();
  // The summary table on standard output (Build column(s) by what was done), then the count line.
  void Summary(UpdaterDisplayInterface& display, bool download) const;
  bool AllSucceeded() const;

  // Lines of a whole terminal frame or plain line go out in one write; exposed for the tests of the
  // line layout.
  static std::string RowText(uint32_t serial, const std::string& phase, int percent, double rate);

 private:
  struct Row {
    uint32_t serial = 0;
    std::string phase = "waiting";
    int percent = -1;  // -1: no percentage in this phase
    double rate = 0;   // KiB/s of the firmware phase
    unsigned block = 0;
    uint64_t blockLength = 0;
    uint64_t blocksDone = 0;  // bytes of the firmware blocks finished
    uint64_t firmwareStartMs = 0;
    bool finished = false;
    bool ok = false;
    uint32_t before = 0;
    uint32_t after = 0;
    double seconds = 0;
    std::string errors;  // the device's error lines, in order, joined by "; " (the cause, then where it is left)
  };
  void SetPhaseLocked(Row& row, const std::string& phase);
  void DrawLocked(bool force);

  const bool terminal_;
  mutable std::mutex lock_;  // guards rows_, drawn_, lastDrawMs_; every write to the console
  std::vector<Row> rows_;
  bool drawn_ = false;
  uint64_t lastDrawMs_ = 0;
};

// The display given to one device's Updater: everything it reports goes to the device's row.
class DeviceDisplay final : public UpdaterDisplayInterface {
 public:
  DeviceDisplay(ProgressBoard& board, size_t row) : board_(board), row_(row) {}
  void display_progress(bool) override {}
  void update_progress(double fraction, const char*) override { board_.Progress(row_, fraction); }
  void update_spinner(bool on, const char* label) override;
  void info_message(const char* text) override { board_.Info(row_, text); }
  void error_message(const char* text) override { board_.Error(row_, text); }

 private:
  ProgressBoard& board_;
  size_t row_;
};

// The several devices of one command line: chosen once (on first use), then downloaded for (-G) and
// updated (-U).
class SeveralDevices {
 public:
  SeveralDevices(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params);
  // -G for each device: the pending status, 0 when every device's build was stored.
  int Download();
  // -U for each device: the exit status, 0 when every device was updated.
  int Update();

 private:
  // The groups; false (after the message) when there is nothing to work on.
  bool Plan();

  UpdaterDisplayInterface& display_;
  Updater& updater_;
  const Parameters& params_;
  bool planned_ = false;
  bool plannedOk_ = false;
  std::vector<LinkGroup> groups_;
};
