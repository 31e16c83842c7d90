// Private network namespaces for tests that multicast (network discovery, beacons): nothing they send may reach
// the machine's real network. The namespace is the one tests/support/netns-run describes: lo up and a veth pair,
// va kPrivateAddressA/24 <-> vb kPrivateAddressB/24, both ends inside and up, multicast routed through va.
//
// Two ways in:
//   - A whole command: RunProcess(InPrivateNetwork({program, args...})) runs it in a fresh namespace of its own
//     (exit status 77 when none can be made).
//   - The test process itself: a test calls PRIVATE_NETWORK_OR_SKIP() first. The process moves into a fresh
//     namespace (unshare(CLONE_NEWNET)) and stays there; children it starts afterwards (vdev, the tool) share it.
//     ctest runs each test case in a process of its own, so each gets a fresh namespace; run by hand, the cases
//     of one program share one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

constexpr char kPrivateAddressA[] = "10.77.0.1";  // va
constexpr char kPrivateAddressB[] = "10.77.0.2";  // vb

// A dotted IPv4 address in network byte order, as link specifiers and discovery carry it.
uint32_t IPv4(const char* text);

// The netns-run script.
std::string NetnsRunPath();

// argv that runs argv in a fresh private namespace of its own.
std::vector<std::string> InPrivateNetwork(const std::vector<std::string>& argv);

// Moves this process into a fresh private namespace, once; later calls report the first outcome. A namespace
// belongs to a thread, and threads inherit it when they start: call this from the main thread before starting
// any thread that uses the network. Returns false with the reason in *why when no namespace can be made here (the
// test should be skipped); a namespace that was made but could not be set up is a test failure as well.
bool EnterPrivateNetwork(std::string* why);

}  // namespace testsupport

// First statement of a test (or SetUp) that needs the private namespace.
#define PRIVATE_NETWORK_OR_SKIP()                                                                   \
  do {                                                                                              \
    std::string privateNetworkWhy_;                                                                 \
    if (!testsupport::EnterPrivateNetwork(&privateNetworkWhy_)) GTEST_SKIP() << privateNetworkWhy_; \
  } while (0)
