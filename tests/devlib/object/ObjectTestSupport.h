// Shared pieces of the object layer's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "devlib/common/aLinkTarget.h"

namespace objecttest {

// 127.0.0.1 in network byte order, as link specifiers carry it.
uint32_t Loopback();
// A TCPIP specifier for a device on the loopback port.
linkSpec TcpSpec(uint16_t port, uint32_t serialNumber = 0x40F5849A);
// A sharing configuration with link sharing off, as the update tool uses it.
VelnetConfig Unshared();

// Milliseconds since start.
int64_t MsSince(std::chrono::steady_clock::time_point start);

// n bytes 0, 1, 2 ... (mod 251, so that runs of 256 do not repeat in step with packet sizes).
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0);

// vdev arguments for a TCP device on a free loopback port, with more options after.
std::vector<std::string> VdevTcp(std::vector<std::string> more = {});
// Bytes as pairs of hexadecimal digits, as vdev's options take them.
std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace objecttest
