// A simulator program (lpcsim, sdpsim) run as a child for the recovery tests (tests/support/ChildProgram.h).
#pragma once

#include <string>
#include <vector>

#include "tests/support/ChildProgram.h"

namespace recoverytest {

std::string BinPath(const std::string& program);

// lpcsim or sdpsim from the build's program directory; its announcement is "pty PATH".
class SimProcess : public testsupport::ChildProgram {
 public:
  SimProcess(const std::string& program, const std::vector<std::string>& args) : ChildProgram(BinPath(program), args) {}
};

// Reads a whole file; empty when it cannot be read.
std::vector<unsigned char> ReadFileBytes(const std::string& path);

}  // namespace recoverytest
