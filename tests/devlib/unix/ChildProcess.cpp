/*
 * Runs a callable in a forked child with its standard output and error redirected into temporary
 * files, optionally switching user and group id first, then waits for it and returns its exit
 * status together with the captured text.
 */
#include "tests/devlib/unix/ChildProcess.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace devlibtest {
namespace {

// Deleter that lets unique_ptr close the temporary files on every return path.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

std::string ReadAll(FILE* file) {
  std::string text;
  // The child wrote through the same open file description, so the shared offset sits at the end
  // and must be rewound before reading.
  rewind(file);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  return text;
}

}  // namespace

ChildResult RunInChild(const std::function<int()>& body, int uid) {
  ChildResult result;
  std::unique_ptr<FILE, FileCloser> out(tmpfile()), err(tmpfile());
  if (!out || !err) {
    ADD_FAILURE() << "tmpfile: " << strerror(errno);
    return result;
  }
  // Flushing before fork keeps buffered parent output from being written a second time by the
  // child's copy of the buffers.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return result;
  }
  if (pid == 0) {
    if (dup2(fileno(out.get()), STDOUT_FILENO) < 0 || dup2(fileno(err.get()), STDERR_FILENO) < 0) _exit(125);
    // Supplementary groups go first, and setgid comes before setuid, because once the user id is
    // no longer root the process can change neither.
    if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
    int status = body();
    fflush(stdout);
    fflush(stderr);
    // _exit skips atexit handlers and the test framework's teardown, which belong to the parent.
    _exit(status);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives
  // 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = ReadAll(out.get());
  result.err = ReadAll(err.get());
  return result;
}

void OpenToAll(const std::string& path) {
  ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path << ": " << strerror(errno);
}

}  // namespace devlibtest
