// Runs a piece of a test in a forked child: with another user id (the tests run as root, which
// no file permission stops), with changed environment variables, and with its standard output
// and error captured. The parent keeps its own identity and environment.
#pragma once

#include <functional>
#include <string>

namespace devlibtest {

struct ChildResult {
  int status = -1;  // exit status of the child, or 128 + signal
  std::string out;
  std::string err;
};

// A user id with no entry in the password database.
constexpr int kUidWithoutEntry = 54321;
// The unprivileged "nobody".
constexpr int kUidNobody = 65534;

// Runs body in a child whose user and group id become uid (when >= 0). The child's exit status is
// body's result; 125 means the identity could not be changed.
ChildResult RunInChild(const std::function<int()>& body, int uid = -1);

// Makes path readable and searchable by everyone, so a child with another user id can reach it.
void OpenToAll(const std::string& path);

}  // namespace devlibtest
