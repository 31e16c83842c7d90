#include "tests/recovery/SimProcess.h"

#include <fstream>
#include <iterator>

namespace recoverytest {

std::string BinPath(const std::string& program) {
  return std::string(UPDATER_BIN_DIR) + "/" + program;
}

std::vector<unsigned char> ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace recoverytest
