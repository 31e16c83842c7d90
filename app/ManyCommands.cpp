/*
 * Runs an update or a download on several devices at once, showing each on its own row of a
 * ProgressBoard. SeveralDevices plans the device groups once; RunOnBoard then adds one row per
 * device, starts the board and hands each device to _run_device_groups with a DeviceDisplay bound
 * to that row. The Updater's messages, progress and spinners reach the board through
 * DeviceDisplay, which turns known message texts into phases and fractions into percent and rate.
 * Every board method takes the same mutex, so worker threads report concurrently; Stop, Summary
 * and AllSucceeded then give the last drawing, the table and the exit status.
 */
#include "app/ManyCommands.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>

#include "app/SafeText.h"

namespace {

using L = UpdaterDisplayInterface;

// Progress alone redraws the terminal at most this often; a change of phase redraws at once.
constexpr uint64_t kRedrawMs = 100;
// The phase column: wide enough for "firmware 12/12 retry 4"; longer texts (errors) are cut so that a
// row never wraps, which would break the cursor movement of the next drawing.
constexpr int kPhaseWidth = 34;

// A steady clock, so redraw pacing and transfer rates do not jump when the wall clock is set.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// All of the text to the descriptor, however the system splits the write.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a console that takes nothing more: nothing else to do
    done += static_cast<size_t>(n);
  }
}

std::string SerialText(uint32_t serial) {
  char text[9];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

std::string BuildText(uint32_t build) {
  // Build 0 means no build is known and shows as "-" in the summary.
  return build == 0 ? std::string("-") : std::to_string(build);
}

}  // namespace

ProgressBoard::ProgressBoard(bool terminal) : terminal_(terminal) {}

// Rows go in before Start because DrawLocked moves the cursor up by the current row count, which
// has to equal the lines drawn last time.
size_t ProgressBoard::Add(uint32_t serial) {
  std::lock_guard<std::mutex> guard(lock_);
  Row row;
  row.serial = serial;
  rows_.push_back(row);
  return rows_.size() - 1;
}

void ProgressBoard::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  DrawLocked(true);
}

void ProgressBoard::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  DrawLocked(true);
}

std::string ProgressBoard::RowText(uint32_t serial, const std::string& phase, int percent, double rate) {
  char line[160];
  // %-*.*s both pads and cuts the phase to exactly kPhaseWidth characters, so "done" gets 30
  // spaces after it.
  int n = snprintf(line, sizeof line, "%08X  %-*.*s", serial, kPhaseWidth, kPhaseWidth, SafeText(phase).c_str());
  std::string text(line, n > 0 ? static_cast<size_t>(std::min<int>(n, sizeof line - 1)) : 0);
  if (percent >= 0) {
    snprintf(line, sizeof line, " %3d%%", percent);
    text += line;
  }
  if (rate > 0) {
    snprintf(line, sizeof line, "  %8.1f KiB/s", rate);
    text += line;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void ProgressBoard::DrawLocked(bool force) {
  if (!terminal_) return;
  const uint64_t now = NowMs();
  // Unforced redraws within kRedrawMs of the last one are skipped; the very first drawing always
  // happens because drawn_ is false.
  if (!force && drawn_ && now - lastDrawMs_ < kRedrawMs) return;
  std::string frame;
  // After the first frame the cursor goes up one line per row (ESC[3A for three rows) so the new
  // frame overwrites the old one, each row cleared with ESC[2K first.
  if (drawn_ && !rows_.empty()) frame += "\x1b[" + std::to_string(rows_.size()) + "A";
  for (const Row& row : rows_) {
    frame += "\r\x1b[2K";
    frame += RowText(row.serial, row.phase, row.percent, row.rate);
    frame += '\n';
  }
  WriteAll(STDOUT_FILENO, frame);
  drawn_ = true;
  lastDrawMs_ = now;
}

void ProgressBoard::SetPhaseLocked(Row& row, const std::string& phase) {
  // An unchanged phase returns early, so repeated messages neither force a redraw nor repeat a
  // plain line.
  if (row.phase == phase) return;
  row.phase = phase;
  // A new phase drops the old percentage until the next Progress call.
  row.percent = -1;
  if (terminal_) {
    DrawLocked(true);
  } else {
    WriteAll(STDOUT_FILENO, "[" + SerialText(row.serial) + "] " + SafeText(phase) + "\n");
  }
}

void ProgressBoard::Phase(size_t row, const std::string& phase) {
  std::lock_guard<std::mutex> guard(lock_);
  if (row < rows_.size()) SetPhaseLocked(rows_[row], phase);
}

void ProgressBoard::Info(size_t index, const char* text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (index >= rows_.size() || text == nullptr) return;
  Row& row = rows_[index];
  unsigned block = 0, blocks = 0, retry = 0;
  unsigned long long length = 0;
  // Only these message forms change the row; any other text is ignored.
  if (strcmp(text, "Transferring loader to device") == 0) {
    SetPhaseLocked(row, "loader");
  } else if (strcmp(text, "Starting Load on Device") == 0) {
    SetPhaseLocked(row, "restarting");
  } else if (sscanf(text, "Transferring firmware block %u of %u, %llu bytes", &block, &blocks, &length) == 3) {
    // Set on the first firmware block only, so the rate covers the whole transfer.
    if (row.firmwareStartMs == 0) row.firmwareStartMs = NowMs();
    if (block != row.block) {
      // On a new block number the previous block's length joins blocksDone: with 4096-byte blocks,
      // block 3 makes it 8192; the first block finds row.block 0 and adds nothing.
      if (row.block != 0) row.blocksDone += row.blockLength;
      row.block = block;
      row.blockLength = length;
    }
    SetPhaseLocked(row, "firmware " + std::to_string(block) + "/" + std::to_string(blocks));
  } else if (sscanf(text, "  Retry %u", &retry) == 1) {
    SetPhaseLocked(row, "firmware " + std::to_string(row.block) + " retry " + std::to_string(retry));
  }
}

void ProgressBoard::Error(size_t index, const char* text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (index >= rows_.size() || text == nullptr) return;
  Row& row = rows_[index];
  if (!row.errors.empty()) row.errors += "; ";
  row.errors += text;
  // On a terminal the errors are shown with the summary: a line of their own would move the rows.
  if (!terminal_) WriteAll(STDERR_FILENO, "[" + SerialText(row.serial) + "] " + SafeText(text) + "\n");
}

void ProgressBoard::Progress(size_t index, double fraction) {
  std::lock_guard<std::mutex> guard(lock_);
  if (index >= rows_.size()) return;
  Row& row = rows_[index];
  // NaN fails fraction >= 0.0 and so becomes 0, as negatives do.
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  row.percent = static_cast<int>(fraction * 100.0);
  if (row.firmwareStartMs != 0) {
    // Finished blocks plus the current block's share: blocksDone 8192, blockLength 4096, fraction
    // 0.5 and 2000 ms give 10240 bytes, 10 KiB in 2 s, 5.0 KiB/s.
    const double bytes = static_cast<double>(row.blocksDone) + fraction * static_cast<double>(row.blockLength);
    const uint64_t elapsed = NowMs() - row.firmwareStartMs;
    // At 0 ms elapsed the division is skipped and the previous rate stays.
    if (elapsed > 0) row.rate = bytes / 1024.0 / (static_cast<double>(elapsed) / 1000.0);
  }
  // The end of a block is always shown; the steps before it at most every kRedrawMs.
  DrawLocked(fraction >= 1.0);
}

void ProgressBoard::Finish(size_t index, bool ok, uint32_t before, uint32_t after, double seconds) {
  std::lock_guard<std::mutex> guard(lock_);
  if (index >= rows_.size()) return;
  Row& row = rows_[index];
  row.finished = true;
  row.ok = ok;
  row.before = before;
  row.after = after;
  row.seconds = seconds;
  SetPhaseLocked(row, ok ? "done" : "failed");
}

bool ProgressBoard::AllSucceeded() const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const Row& row : rows_) {
    if (!row.finished || !row.ok) return false;
  }
  // An empty board counts as failure, so running no devices never reports success.
  return !rows_.empty();
}

void ProgressBoard::Summary(UpdaterDisplayInterface& display, bool download) const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t succeeded = 0;
  if (download) {
    display.message(L::LEVEL_INFO, "Device    %12s  Result  Time", "Build");
  } else {
    display.message(L::LEVEL_INFO, "Device    %12s  %12s  Result  Time", "Build before", "Build after");
  }
  for (const Row& row : rows_) {
    // A row that never finished counts as failed and shows FAILED.
    const bool ok = row.finished && row.ok;
    if (ok) ++succeeded;
    std::string line = SerialText(row.serial) + "  ";
    char columns[96];
    if (download) {
      snprintf(columns, sizeof columns, "%12s  %-6s  %7.2f s", BuildText(row.after).c_str(), ok ? "ok" : "FAILED",
               row.seconds);
    } else {
      snprintf(columns, sizeof columns, "%12s  %12s  %-6s  %7.2f s", BuildText(row.before).c_str(),
               BuildText(row.after).c_str(), ok ? "ok" : "FAILED", row.seconds);
    }
    line += columns;
    if (!ok && !row.errors.empty()) line += "  " + SafeText(row.errors);
    display.message(L::LEVEL_INFO, "%s", line.c_str());
  }
  display.message(L::LEVEL_INFO, "%s %zu of %zu devices", download ? "Downloaded for" : "Updated", succeeded,
                  rows_.size());
}

void DeviceDisplay::update_spinner(bool on, const char* label) {
  // Spinners without a label are ignored; only "Verifying Update" and "Downloading" change the
  // phase.
  if (label == nullptr) return;
  // The reboot clears its spinner even when the device dropped its link before the spinner first turned.
  if (strcmp(label, "Verifying Update") == 0) board_.Phase(row_, "rebooting");
  if (on && strcmp(label, "Downloading") == 0) board_.Phase(row_, "downloading");
}

SeveralDevices::SeveralDevices(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params)
    : display_(display), updater_(updater), params_(params) {}

bool SeveralDevices::Plan() {
  // Planning happens once per object; later calls return the first result without searching or
  // printing again.
  if (planned_) return plannedOk_;
  planned_ = true;
  DeviceSelection selection;
  selection.serials = params_.serialNumbers;
  selection.all = params_.allDevices;
  selection.model = params_.allModel;
  selection.routerSerial = params_.routerSerialNumber;
  // TRANSPORT_RECOVER is not a link type, so with it the selection keeps its default type.
  if (params_.transportGiven && params_.transport != TRANSPORT_RECOVER) {
    selection.type = static_cast<linkType>(params_.transport);
  }
  if (selection.all) display_.message(L::LEVEL_INFO, "Searching for Corvantis devices");
  bool routerFound = true;
  // routerFound starts true so that it ends false only when _plan_device_groups reports the
  // router's network could not be searched.
  groups_ = _plan_device_groups(updater_, selection, &routerFound);
  if (!routerFound) {
    display_.message(L::LEVEL_ERROR, "Could not search the network of router [%08X]", params_.routerSerialNumber);
    return false;
  }
  if (groups_.empty()) {
    display_.message(L::LEVEL_ERROR, "No devices found");
    return false;
  }
  plannedOk_ = true;
  return true;
}

namespace {

// Runs work for every device of the groups with a row each on a board, then prints the summary.
// Returns 0 when every device succeeded.
template <typename Work>
int RunOnBoard(UpdaterDisplayInterface& display, const std::vector<LinkGroup>& groups, unsigned limit,
               const char* verb, bool download, Work work) {
  ProgressBoard board(isatty(STDOUT_FILENO) == 1);
  std::map<uint32_t, size_t> rows;
  size_t devices = 0;
  for (const LinkGroup& group : groups) {
    for (const DeviceTarget& target : group.devices) {
      // The map lets each worker find its row by serial number; all rows exist before board.Start,
      // as DrawLocked needs.
      rows[target.serial] = board.Add(target.serial);
      ++devices;
    }
  }
  display.message(L::LEVEL_INFO, "%s %zu devices, %u at once", verb, devices, _parallel_count(groups.size(), limit));
  board.Start();
  // Runs on worker threads: rows is only read there, and every board call takes the board's lock.
  _run_device_groups(groups, limit, [&](const DeviceTarget& target) {
    const size_t row = rows.at(target.serial);
    DeviceDisplay deviceDisplay(board, row);
    const auto start = std::chrono::steady_clock::now();
    uint32_t before = target.buildBefore;
    uint32_t after = 0;
    bool ok = false;
    // An exception from one device is reported on its row and counted as failure, so the row still
    // finishes and the others carry on.
    try {
      ok = work(target, board, row, deviceDisplay, before, after);
    } catch (const std::exception& e) {
      deviceDisplay.message(L::LEVEL_ERROR, "Unexpected error: %s", e.what());
    } catch (...) {
      deviceDisplay.message(L::LEVEL_ERROR, "Unexpected error");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // after is kept only on success, so a failed row shows "-" as its new build.
    board.Finish(row, ok, before, ok ? after : 0, seconds);
  });
  board.Stop();
  board.Summary(display, download);
  return board.AllSucceeded() ? 0 : 1;
}

}  // namespace

int SeveralDevices::Download() {
  if (!Plan()) return 1;
  return RunOnBoard(display_, groups_, params_.parallelLimit, "Retrieving firmware for", true,
                    [&](const DeviceTarget& target, ProgressBoard& board, size_t row, DeviceDisplay& display,
                        uint32_t&, uint32_t& after) {
                      board.Phase(row, "downloading");
                      // Each device gets its own Updater reporting through its DeviceDisplay;
                      // updater_ serves only the planning.
                      Updater updater(params_.serverUrl, params_.directory, display);
                      after = updater.Download_Firmware(target.serial, params_.build, params_.override, false);
                      return after != 0;
                    });
}

int SeveralDevices::Update() {
  if (!Plan()) return 1;
  // A build that _strict_build_number gives no value for becomes 0.
  const uint32_t build = _strict_build_number(params_.build).value_or(0);
  return RunOnBoard(display_, groups_, params_.parallelLimit, "Updating", false,
                    [&](const DeviceTarget& target, ProgressBoard& board, size_t row, DeviceDisplay& display,
                        uint32_t& before, uint32_t& after) {
                      board.Phase(row, "connecting");
                      Updater updater(params_.serverUrl, params_.directory, display);
                      updater.Set_UEIBytes_Load(params_.ueiBytesLoad);
                      // The build before is read from the device only when planning left it 0 and
                      // the device is not behind a router.
                      if (before == 0 && target.routerSerial == 0) before = _read_device_build(display, target.serial);
                      return updater.Update_Firmware(target.serial, build, params_.birdFile, target.moduleAddress,
                                                     target.routerSerial, params_.override, &after);
                    });
}
