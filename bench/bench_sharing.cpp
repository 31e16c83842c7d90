// Load through one link-sharing server: vdev on TCP loopback, its link shared by this process, and
// N linkshare client processes each sending R echo requests one after another and checking every
// reply. Prints the totals, the aggregate request rate and each client's latency percentiles.
//
//   bench_sharing [CLIENTS [REQUESTS]]      defaults: 8 clients, 10000 requests each
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devlib/common/aLink.h"
#include "devlib/common/aServer.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string text;
};

Child spawn(const std::vector<std::string>& args) {
  Child child;
  int fds[2];
  if (pipe(fds) != 0) return child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  child.out = fds[0];
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 8;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (clients < 1 || clients > 64 || requests < 1) {
    std::fprintf(stderr, "usage: bench_sharing [CLIENTS [REQUESTS]]\n");
    return 2;
  }
  vdevtest::VdevProcess device({"--tcp", "127.0.0.1:0"});
  if (!device.started()) {
    std::fprintf(stderr, "bench_sharing: vdev did not start\n");
    return 1;
  }
  const uint32_t served = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), device.Port());
  uint16_t port = 0;
  uint32_t interface = 0;
  uint32_t link = served == 0 ? 0 : aLink_ShareLink(served, &port, &interface, 1);
  if (link == 0) {
    std::fprintf(stderr, "bench_sharing: could not serve the device\n");
    return 1;
  }
  const std::string program = std::string(UPDATER_BIN_DIR) + "/linkshare";
  const std::string server = "127.0.0.1:" + std::to_string(port);
  const auto begin = std::chrono::steady_clock::now();
  std::vector<Child> children;
  for (int i = 0; i < clients; ++i) {
    children.push_back(spawn({program, "echo", "--server", server, "--requests", std::to_string(requests), "--id",
                              std::to_string(i + 1)}));
  }
  int failed = 0;
  unsigned long long lost = 0, misrouted = 0, replies = 0;
  for (Child& child : children) {
    char buffer[512];
    ssize_t n;
    while (child.out >= 0 && (n = read(child.out, buffer, sizeof buffer)) > 0) child.text.append(buffer, size_t(n));
    if (child.out >= 0) close(child.out);
    int status = 0;
    if (child.pid <= 0 || waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      ++failed;
    }
    unsigned long long r = 0, q = 0, l = 0, m = 0;
    if (std::sscanf(child.text.c_str(), "requests %llu replies %llu lost %llu misrouted %llu", &q, &r, &l, &m) == 4) {
      replies += r;
      lost += l;
      misrouted += m;
    } else {
      ++failed;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  aLink_Destroy(&link);
  device.Stop();
  std::printf("clients %d x %d requests: replies %llu lost %llu misrouted %llu failed clients %d\n", clients, requests,
              replies, lost, misrouted, failed);
  std::printf("%.2f s, %.0f requests/s through the server\n", seconds, double(clients) * requests / seconds);
  for (size_t i = 0; i < children.size(); ++i) std::printf("client %zu: %s", i + 1, children[i].text.c_str());
  return failed == 0 && lost == 0 && misrouted == 0 ? 0 : 1;
}
