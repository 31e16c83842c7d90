// Runs the reference update server (tools/update-server) as a child process for the length of a test:
// on a free loopback port, over a firmware repository in a temporary directory, with a query log.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace testsupport {

// A firmware repository in its own temporary directory, laid out as tools/update-server/README.md says.
class TestRepository {
 public:
  const std::string& path() const { return dir_.path(); }
  // devices/<serial>/<name>, directories created as needed.
  void Device(const std::string& serial, const std::string& name, const std::string& content) const;
  // recovery/<name>
  void Recovery(const std::string& name, const std::string& content) const;

 private:
  TempDir dir_;
};

class ReferenceServer {
 public:
  // Starts the server with these extra options (fault switches, --cert/--key) and waits until it listens.
  // A server that does not come up fails the test (ok() is then false).
  explicit ReferenceServer(const std::string& repository, const std::vector<std::string>& options = {});
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/cgi/u" (https with --cert).
  std::string url() const { return url_; }
  // The query strings received so far, one per request, in arrival order.
  std::vector<std::string> Queries() const;

 private:
  TempDir work_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_;
};

// Path of a program built into the binary directory.
std::string BuiltProgram(const std::string& name);

}  // namespace testsupport
