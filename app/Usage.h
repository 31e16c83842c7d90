// The fixed texts: version line, notice line and the usage blocks.
#pragma once

class UpdaterDisplayInterface;

// "Updater (Version: 2.11.3 <build date>)" as information.
void _display_app_version(UpdaterDisplayInterface& display);
// The copyright notice, ending with the build year, as information.
void _display_copyright(UpdaterDisplayInterface& display);
// To standard error: the brief usage; when full, the parameters and commands; when full and
// extended, the extended block; when full, the samples.
void _display_usage(bool extended, bool full);
