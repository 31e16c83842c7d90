#include "app/Usage.h"

#include <cstdio>

#include "app/Parameters.h"
#include "app/UpdaterDisplayInterface.h"
#include "devlib/common/aVersion.h"

#ifndef UPDATER_BUILD_DATE
// A build that defines UPDATER_BUILD_DATE itself supplies the text shown after the version.
// Otherwise the compiler's __DATE__ is used, a string of the form "Mmm dd yyyy".
#define UPDATER_BUILD_DATE __DATE__
#endif
#ifndef UPDATER_BUILD_YEAR
// Skips the seven characters of month, day and their spaces in __DATE__, leaving a pointer to the
// four-digit year at its end. A build that defines the year instead must give a C string, since it
// is passed to %s.
#define UPDATER_BUILD_YEAR (__DATE__ + 7)
#endif

namespace {

// Each block is a list of lines; every line is printed followed by a newline. Trailing spaces and
// odd spellings are part of the texts.
constexpr const char* kBriefUsage[] = {
    "",
    "Application Usage:",
    "Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]",
    "    [-d serial_num]",
    "    [-t transport] [-r router_serial]",
    "    [-s serial_port] [-o baud_rate]",
    "",
    "  Corvantis Update and Maintenance Application",
    "    -H -h or --help for full usage information.",
    "",
    "",
};

// Printed only for full usage, right after the brief block. The parameters and commands sections
// share this one array, so they always appear together.
constexpr const char* kParametersAndCommands[] = {
    "  Parameters to commands:",
    "     -i <halvorix_directory>  - The Halvorix directory used for storage of ",
    "                                firmware files. [Default: ~/.halvorix ].",
    "     -b <build number>        - Build version of the firmware to transfer.",
    "                                [Default: latest version available].",
    "     -d <device>              - Device serial number of the device to access.",
    "                                For -U and -G also several devices at once:",
    "                                serial numbers separated by commas, \"all\"",
    "                                (every device -D finds, and with -r the modules",
    "                                on that router's network) or \"all:<model>\".",
    "     -P <count>               - at most this many devices at once (1 to 32).",
    "                                [Default: all of them, at most 32].",
    "     --deadline <seconds>     - For -U: the time each device's update may take,",
    "                                0 for no limit. [Default: 2 minutes, and half",
    "                                a second for each KiB of the file (2 seconds",
    "                                through a router)].",
    "     -t <transport type>      - communications method [USB,TCP,RECOVER].",
    "     -f <bird file>           - Firmware file to be transferred to device.",
    "     -r <router serial>       - indirect connection through router device",
    "     -s <serial port>         - name of serial port to use for recovery",
    "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,",
    "                                19200, 38400, 57600, 115200, 230400)",
    "  Commands:",
    "     -B                       - list the Builds available for given device.",
    "",
    "     -L                       - list the local Builds available for given device.",
    "",
    "     -D                       - Discover devices that are currently connected.",
    "",
    "     -G                       - Get build file from the Halvorix server and",
    "                                store on local machine for download to device.",
    "                                Must specify a specific device [\"-d\" option].",
    "                                Default is to obtain the latest build for the",
    "                                given device, override with \"-b\" option.",
    "",
    "     -U                       - Update the firmware on device specified.",
    "                                Must specify a specific device [\"-d\" option].",
    "                                Default is to download the latest build for the",
    "                                given device, override with \"-b\" option or",
    "                                specify specific BIRD file using \"-f\" option.",
    "     -J                       - Get a JWT containing the devices software features",
    "     -H or -h                 - Display extended usage information.",
    "",
    "",
};

// The extended block is split in two so that _display_usage can print the server default, which is
// not a literal here, between this head and the tail.
constexpr const char* kExtendedHead[] = {
    "  Extended Parameters:",
    "     -e                       - echoing of bytes enabled during recovery.",
    "",
    "     -m                       - Attemps to use UEIBytes for faster loading",
    "     -l 'log message'         - message to place in device history log",
    "     -k <filename>            - log messages written into given filename",
    "                                Default:[APP.log]",
    "     -u <host:port>           - The hostname and port of the update server",
};
// Between the head and the tail: "                                Default: <host:port>".
constexpr const char* kExtendedTail[] = {
    "  Extended Commands:",
    "     -I                       - View stored device information.",
    "                                Must either use DISCOVER command [\"-D\"] or",
    "                                specify a specific device [\"-d\" option].",
    "",
    "     -OVERRIDE                - Override the model checks for BIRD firmware files.",
    "                                This option should only be used when authorized by",
    "                                Halvorix development engineers.",
    "",
    "     -N                       - Get fingerprint from a device, requires -s",
    "",
    "     -X <BIT_MASK>            - Bitmask for Logging",
    "                                DEBUG_Updater       0x00000001",
    "                                DEBUG_History       0x00000002",
    "                                DEBUG_Attributes    0x00000004",
    "                                DEBUG_BirdFile      0x00000008",
    "                                DEBUG_Network       0x00000010",
    "                                DEBUG_ServerComm    0x00000020",
    "",
    "                                DEBUG_Network       0x00000100",
    "                                DEBUG_Network_SR    0x00000200",
    "                                DEBUG_Network_FIRM  0x00000400",
    "",
    "                                DEBUG_NXPSerial     0x00001000",
    "                                DEBUG_NXPSerial_E   0x00002000",
    "                                DEBUG_NXPSerial_SR  0x00004000",
    "",
    "                                DEBUG_APP           0x00010000",
    "",
    "                                DEBUG_iMXSerial     0x10000000",
    "",
    "     -C                       - Check the given BIRDFILE",
    "",
    "",
};

// Closes every full usage, whether or not the extended block was printed.
constexpr const char* kSamples[] = {
    " Sample usage:",
    "",
    "-D                             Discover all devices connected by either USB or TCPIP.",
    "                               Records the device information into the settings for that device.",
    "",
    "-D -t USB                      Discover all the devices connected by USB. Records the",
    "                               device information into the settings for that device.",
    "",
    "-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)",
    "",
    "-G -d 40F5849A                 Get the latest firmware for the given device.",
    "                               Downloads the firmware file into the updater specific device directory.",
    "",
    "-U -d 40F5849A                 Update the firmware on the specific device.",
    "                               Without other options, this command will try to locate",
    "                               the latest firmware version to be used for updating the device.",
    "",
    "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.",
    "                               Downloads the firmware file into the updater's specific",
    "                               device directory with the build number as the filename.",
    "",
    "-G -U -d 40F5849A              Get the latest firmware for the given device.",
    "                               Downloads the firmware file into the updater specific",
    "                               device directory. After download, update the firmware",
    "                               using the latest release.",
    "",
    "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface",
    "                               in communicating with the device to install the latest firmware.",
    "",
    " Sample usage for network discovery and updates:",
    "",
    "-D -r D272031D                 Discover all devices connected to the I2C Corvantis network",
    "                               of the given routing device D272031D.",
    "",
    "-G -U -d 2181F0EE -r D272031D",
    "                               Get and Update to the latest firmware for device 2181F0EE",
    "                               indirectly through routing device D272031D.",
    "",
    "",
};

// Takes the array by reference so that N is deduced from each table. The loop then needs no
// separate count or terminating entry, and adding or removing a line in a table needs no other
// change.
template <size_t N>
void PrintLines(const char* const (&lines)[N]) {
  // Each entry gets its own newline, so an empty string in a table prints a blank line.
  for (const char* line : lines) fprintf(stderr, "%s\n", line);
}

}  // namespace

// Unlike the usage text, this line goes through the display's message, so it is subject to muting
// and line filtering.
void _display_app_version(UpdaterDisplayInterface& display) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s (Version: %s %s)", "Updater", aVersion_GetString(),
                  UPDATER_BUILD_DATE);
}

// The year comes from UPDATER_BUILD_YEAR and is printed at the end of the notice through the
// display.
void _display_copyright(UpdaterDisplayInterface& display) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Copyright (c) Halvorix, all rights reserved, %s",
                  UPDATER_BUILD_YEAR);
}

// Extended alone adds nothing, because the full check returns first: extended true with full false
// prints only the brief block.
void _display_usage(bool extended, bool full) {
  PrintLines(kBriefUsage);
  if (!full) return;
  PrintLines(kParametersAndCommands);
  // Within full usage, extended decides only whether the head, server default and tail appear
  // between the commands and the samples.
  if (extended) {
    PrintLines(kExtendedHead);
    // The server default comes from DEFAULT_SERVER_HOST and is indented to the description column
    // like the table lines around it.
    fprintf(stderr, "                                Default: %s\n", DEFAULT_SERVER_HOST);
    PrintLines(kExtendedTail);
  }
  PrintLines(kSamples);
}
