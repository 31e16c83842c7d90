// The reference update server's own rules: what it refuses, and how it starts.
#include <gtest/gtest.h>

#include "server/HTTPRequest.h"
#include "tests/server/ReferenceServer.h"
#include "tests/support/RunProcess.h"

namespace {

using testsupport::ReferenceServer;
using testsupport::TestRepository;

// The device's current file gives build 5 and firmware "fw", and 5.bird is the file the "bird"
// case downloads. Shape errors come back with status 400 and an "error" body. A device or option
// that is well formed but not served comes back with status 200 and an "error" body.
TEST(ReferenceServer, RefusesMalformedQueries) {
  TestRepository repo;
  repo.Device("00000001", "current", "5\nfw\n");
  repo.Device("00000001", "5.bird", "x");
  repo.Device("00000001", "token", "aa.bb.cc\n");
  // The server reads the repository as written above. Every case below goes to this one server.
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  struct Case {
    std::map<std::string, std::string> query;
    int status;
    std::string body;
  };
  // Each row lists the query parameters, the expected HTTP status and the exact body. "..%2F"
  // stands for an encoded "../" inside a serial, build or fingerprint and must be refused before
  // any path is built. A nine-digit serial is one digit too long.
  const Case cases[] = {
      {{{"op", "qu"}, {"sn", "1"}}, 200, "ok\n5\nfw\n"},  // a short serial is the same device
      {{{"op", "qu"}, {"sn", "..%2F..%2Fetc"}}, 400, "error\nbad serial number\n"},
      {{{"op", "qu"}, {"sn", "123456789"}}, 400, "error\nbad serial number\n"},
      {{{"op", "qu"}, {"sn", "00000002"}}, 200, "error\nunknown device\n"},
      {{{"op", "bird"}, {"sn", "1"}, {"bld", "..%2F5"}, {"fw", "fw"}, {"no_cal", "false"}}, 400,
       "error\nbad build number\n"},
      {{{"op", "bird"}, {"sn", "1"}, {"bld", "5"}, {"fw", "fw"}, {"no_cal", "maybe"}}, 400,
       "error\nno_cal must be true or false\n"},
      {{{"op", "bird"}, {"sn", "1"}, {"bld", "5"}, {"fw", "fw"}, {"no_cal", "false"}}, 200, "ok\neA==\n"},
      {{{"op", "fix"}, {"fp", "1%202%203"}}, 400, "error\nbad fingerprint\n"},
      {{{"op", "fix"}, {"fp", "1%202%203%20..%2F"}}, 400, "error\nbad fingerprint\n"},
      {{{"op", "ent_jwt"}, {"sn", "1"}, {"json", "true"}}, 200, "error\nonly json=false is served\n"},
      {{{"op", "nope"}}, 400, "error\nunknown operation\n"},
      {{}, 400, "error\nunknown operation\n"},
  };
  // The query is sent through HTTPRequest::GET with the map, so any encoding comes from the
  // client. get_request() is printed on failure to show what was actually sent.
  for (const Case& c : cases) {
    HTTPResponse r = HTTPRequest::GET(server.url().c_str(), c.query);
    EXPECT_EQ(r.get_status(), c.status) << r.get_request();
    EXPECT_EQ(r.body(), c.body) << r.get_request();
  }
}

// The --help text must name the default address and port. Each bad command line must exit with
// status 2 and print the usage text on stderr.
TEST(ReferenceServer, CommandLine) {
  const std::string program = testsupport::BuiltProgram("update-server");
  testsupport::ProcessResult help = testsupport::RunProcess({program, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("default 127.0.0.1"), std::string::npos);
  EXPECT_NE(help.out.find("default 8740"), std::string::npos);
  // The cases are a missing --repo, a port above 65535, --cert without --key, a non-numeric fault
  // status, and a stray positional argument.
  const std::vector<std::string> bad[] = {
      {program},                                              // no repository
      {program, "--repo", "/tmp", "--port", "70000"},
      {program, "--repo", "/tmp", "--cert", "c.pem"},         // a certificate without its key
      {program, "--repo", "/tmp", "--fault-status", "abc"},
      {program, "--repo", "/tmp", "stray"},
  };
  for (const auto& argv : bad) {
    testsupport::ProcessResult r = testsupport::RunProcess(argv);
    // The last argument names the case when it fails.
    EXPECT_EQ(r.status, 2) << argv.back();
    EXPECT_NE(r.err.find("Usage: update-server"), std::string::npos);
  }
}

}  // namespace
