// Every test program runs with a device-lock directory of its own (UPDATER_LOCK_DIR), made before main
// and removed when the program ends, so that what it and the programs it starts lock (the tool's -U,
// recovery, link-sharing servers in the test process itself) is never seen by a test running beside it
// on other simulated devices with the same serial numbers, nor by the machine's /run/lock. The build
// links PrivateLockDirectory.cpp into every test program, whatever else it links (the directory must exist
// before a test takes a lock in its own process); the runners (RunProcess, ChildProgram, the fixtures'
// Background) also hand the directory to each child explicitly, and bring it along into any other program
// that uses them (a benchmark).
#pragma once

#include <string>

namespace testsupport {

// This program's directory; "" when none could be made (the program then runs with the machine's locks).
const std::string& TestLockDirectory();
// "UPDATER_LOCK_DIR=<this program's directory>", for the environment of a program a test starts; fails
// the current test when there is no directory of its own.
std::string LockDirectoryAssignment();

}  // namespace testsupport
