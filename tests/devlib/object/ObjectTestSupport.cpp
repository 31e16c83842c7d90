/*
 * Builders shared by the object tests: loopback TCP link specifiers, a sharing configuration with
 * both flags off, elapsed steady-clock milliseconds, repeatable byte patterns, vdev arguments and
 * hexadecimal text. Each function stands alone and keeps no state.
 */
#include "tests/devlib/object/ObjectTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace objecttest {

uint32_t Loopback() {
  return htonl(INADDR_LOOPBACK);
}

linkSpec TcpSpec(uint16_t port, uint32_t serialNumber) {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serialNumber = serialNumber;
  spec.t.ip.ipAddress = Loopback();
  spec.t.ip.ipPort = port;
  return spec;
}

VelnetConfig Unshared() {
  VelnetConfig config;
  config.enabled = false;
  config.fallback = false;
  return config;
}

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  // With seed 250 the bytes run 250, 0, 1, 2 …, because (0 + 250) % 251 = 250 and (1 + 250) % 251
  // = 0.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i + seed) % 251);
  return bytes;
}

std::vector<std::string> VdevTcp(std::vector<std::string> more) {
  // Port 0 asks for any free port, so several devices can run at once without fixed ports
  // clashing.
  std::vector<std::string> args{"--tcp", "127.0.0.1:0"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t byte : bytes) {
    // High nibble first, so 0x5E becomes "5E".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace objecttest
