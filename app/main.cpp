// The updater's entry point: scan the command line, ensure the store root, then run the command
// branches in their fixed order.
#include <cstdio>
#include <exception>
#include <string>

#include "app/CLI_Display.h"
#include "app/Log.h"
#include "app/Parameters.h"
#include "app/Usage.h"
#include "devlib/common/aDirectory.h"
#include "store/BuildPath.h"

namespace {

using L = UpdaterDisplayInterface;

constexpr size_t kHomeDirectorySize = 2048;

// The store root: <home>/.halvorix/updater unless -i names the directory that holds "updater".
// Returns false (after reporting) when it cannot be had.
bool _ensure_store_root(UpdaterDisplayInterface& display, Parameters& params) {
  if (params.directory.empty()) {
    char home[kHomeDirectorySize];
    aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", static_cast<int>(err));
      return false;
    }
    params.directory = BuildPath(home, ".halvorix");
  }
  params.directory = BuildPath(params.directory, "updater");
  if (aDirectory_Ensure(params.directory.c_str(), 0755) != aErrNone) {
    display.message(L::LEVEL_ERROR, "Could not find updater directory at %s", params.directory.c_str());
    return false;
  }
  return true;
}

// Runs the command branches in their fixed order. -N and -G may set the pending status and go on;
// of -D, -U, -B, -L, -J, -C and -I only the first given runs, and its status ends the run.
int _run_commands(UpdaterDisplayInterface& display, Parameters& params) {
  (void)display;
  int pending = 0;
  const CommandsClass& cmd = params.commands;
  // -N (fingerprint) and -G (download) come first; their branches arrive with recovery and the
  // update server client.
  if (cmd.IsSet(CMD_DISCOVER)) {
    return pending;
  } else if (cmd.IsSet(CMD_UPDATE)) {
    return pending;
  } else if (cmd.IsSet(CMD_LIST_BUILDS)) {
    return pending;
  } else if (cmd.IsSet(CMD_LIST_LOCAL_BUILDS)) {
    return pending;
  } else if (cmd.IsSet(CMD_JWT)) {
    return pending;
  }
  return pending;
}

int _updater_main(int argc, const char* const* argv) {
  Parameters params;
  CLI_Display display;
  Log::SetOutput(stderr);

  if (_get_params(display, argc, argv, params) != 0) {
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    _release_params(params);
    return 1;
  }
  _display_app_version(display);
  if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ANY_MASK)) {
    _display_copyright(display);
    _display_usage(params.logMaskGiven, params.helpRequested);
    _release_params(params);
    return 0;
  }
  if (!_ensure_store_root(display, params)) {
    _release_params(params);
    return 1;
  }
  int status = _run_commands(display, params);
  _release_params(params);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return _updater_main(argc, argv);
  } catch (const std::exception& e) {
    // The layers below report through return values; this only guards the exit status.
    fprintf(stderr, "Updater: unexpected error: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "Updater: unexpected error\n");
  }
  return 1;
}
