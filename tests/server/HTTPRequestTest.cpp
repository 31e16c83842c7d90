#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "app/Log.h"
#include "server/HTTPRequest.h"
#include "tests/server/ReferenceServer.h"
#include "tests/support/RunProcess.h"

namespace {

using testsupport::ReferenceServer;
using testsupport::TestRepository;

// Collects the debug log of DEBUG_ServerComm while it lives.
class LogCapture {
 public:
  LogCapture() : file_(tmpfile()) {
    Log::SetOutput(file_);
    Log::ActivatePackage(DEBUG_ServerComm);
  }
  ~LogCapture() {
    Log::DeactivatePackage(DEBUG_ServerComm);
    Log::SetOutput(nullptr);
    fclose(file_);
  }
  std::string text() const {
    fflush(file_);
    std::string all;
    rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0) all.append(buffer, n);
    return all;
  }

 private:
  FILE* file_;
};

// Restores the transport settings after each test.
class HTTPRequestTest : public ::testing::Test {
 protected:
  void TearDown() override { HTTPRequest::SetSettings(saved_); }
  void SetLowSpeedTime(long seconds) {
    HTTPSettings s = HTTPRequest::GetSettings();
    s.lowSpeedTimeSec = seconds;
    HTTPRequest::SetSettings(s);
  }
  HTTPSettings saved_ = HTTPRequest::GetSettings();
  TestRepository repo_;
};

TEST(HTTPRequestURL, QueryStringForm) {
  EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {}), "http://h/cgi/u");
  EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {{"rv", "2"}, {"op", "hi"}}), "http://h/cgi/u?op=hi&rv=2&");
  // Byte order: upper case before lower case, "_" between them; values go in unencoded.
  EXPECT_EQ(HTTPRequest::BuildURL("u", {{"b", "x y"}, {"B", "1"}, {"_", ""}}), "u?B=1&_=&b=x y&");
}

TEST(HTTPResponseBody, RefusesToGrowPastItsLimit) {
  HTTPResponse r("u", 5);
  EXPECT_TRUE(r.process("abc", 3));
  EXPECT_FALSE(r.process("def", 3));
  EXPECT_TRUE(r.overflowed());
  EXPECT_FALSE(r.process("d", 1)) << "stays refused once over";
  EXPECT_EQ(r.body(), "abc");
}

TEST_F(HTTPRequestTest, ErrorStatusIsReturnedNotThrown) {
  ReferenceServer server(repo_.path(), {"--fault-status", "404"});
  ASSERT_TRUE(server.ok());
  HTTPResponse r = HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}});
  EXPECT_EQ(r.get_status(), 404);
  EXPECT_STREQ(r.get_response(), "error\n");
  EXPECT_EQ(std::string(r.get_request()), server.url() + "?op=hi&");
}

TEST_F(HTTPRequestTest, ChunksAreJoinedInOrder) {
  std::string bird(3 * 1024 * 1024, '\0');
  std::mt19937 rng(3);
  for (char& c : bird) c = static_cast<char>(rng());
  repo_.Device("00000001", "7.bird", bird);
  ReferenceServer server(repo_.path());
  ASSERT_TRUE(server.ok());
  LogCapture log;
  HTTPResponse r =
      HTTPRequest::GET(server.url().c_str(), {{"op", "bird"}, {"sn", "00000001"}, {"bld", "7"}, {"no_cal", "false"}});
  ASSERT_EQ(r.get_status(), 200);
  const std::string& body = r.body();
  ASSERT_EQ(body.size(), 3 + 4 * 1024 * 1024 + 1);
  EXPECT_EQ(body.substr(0, 3), "ok\n");
  // Spot check against the first group of the file.
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned v = static_cast<unsigned char>(bird[0]) << 16 | static_cast<unsigned char>(bird[1]) << 8 |
                     static_cast<unsigned char>(bird[2]);
  EXPECT_EQ(body.substr(3, 4), (std::string{a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]}));
  EXPECT_EQ(body.back(), '\n');
  size_t chunks = 0;
  for (size_t at = 0; (at = log.text().find("rcv_data called", at)) != std::string::npos; ++at) ++chunks;
  EXPECT_GT(chunks, 1u) << "the body should have come in several pieces";
}

TEST_F(HTTPRequestTest, ChunkLogShowsOnlyTheReceivedBytes) {
  ReferenceServer server(repo_.path());
  ASSERT_TRUE(server.ok());
  LogCapture log;
  HTTPResponse r = HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}, {"rv", "2"}});
  ASSERT_EQ(r.get_status(), 200);
  const std::string text = log.text();
  EXPECT_NE(text.find("GET(" + server.url() + "?op=hi&rv=2&)\n"), std::string::npos) << text;
  // "ok\n" padded to 100 columns, and nothing of the buffer past the three bytes.
  EXPECT_NE(text.find(", 1, 3, "), std::string::npos) << text;
  EXPECT_NE(text.find("[" + std::string(97, ' ') + "ok\n]\nrcv_data returns 3\n"), std::string::npos) << text;
}

TEST_F(HTTPRequestTest, TransportFailuresSayWhatWentWrong) {
  // A port that was free a moment ago: nothing listens there.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(s);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const std::string refused = "http://127.0.0.1:" + port + "/cgi/u";

  // libcurl's detailed account, then the system's error text when a system call failed.
  const std::pair<std::string, std::string> cases[] = {
      {refused, "Failed to connect to 127.0.0.1 port " + port},
      {refused, "Couldn't connect to server (Connection refused)"},
      {"file:///etc/passwd", "Protocol \"file\" not supported"},  // only http and https are spoken
      {"", "URL using bad/illegal format or missing URL"},
  };
  for (const auto& [url, text] : cases) {
    try {
      HTTPRequest::GET(url.c_str(), {{"op", "hi"}});
      ADD_FAILURE() << url << " did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << url << ": " << e.what();
    }
  }
}

TEST(HTTPRequestURL, CredentialsAreNeverShown) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@host.example:8740/cgi/u", "http://***@host.example:8740/cgi/u"},
      {"https://token@host/cgi/u?op=hi&", "https://***@host/cgi/u?op=hi&"},
      {"http://a:b@c@host/cgi/u", "http://***@host/cgi/u"},          // the last "@" ends the user information
      {"user:pw@host/cgi/u", "***@host/cgi/u"},                      // no scheme: libcurl assumes http
      {"http://host/cgi/u?mail=a@b", "http://host/cgi/u?mail=a@b"},  // an "@" after the host is data
      {"http://host/p@th", "http://host/p@th"},
      {"http://127.0.0.1:8740/cgi/u", "http://127.0.0.1:8740/cgi/u"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(HTTPRequest::Redacted(url), shown) << url;
}

TEST_F(HTTPRequestTest, CredentialsStayOutOfTheDebugLog) {
  ReferenceServer server(repo_.path());
  ASSERT_TRUE(server.ok());
  std::string url = server.url();
  url.insert(url.find("://") + 3, "fitter:hunter2@");
  LogCapture log;
  HTTPResponse r = HTTPRequest::GET(url.c_str(), {{"op", "hi"}});
  EXPECT_EQ(r.body(), "ok\n");  // the credentials were still sent
  const std::string text = log.text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("GET(http://***@127.0.0.1:"), std::string::npos) << text;
}

TEST_F(HTTPRequestTest, DrippingServerEndsAtTheTotalLimit) {
  // 20 bytes a second keeps well above the low-speed limit; only the total limit ends it.
  HTTPSettings s = HTTPRequest::GetSettings();
  s.totalTimeoutSec = 2;
  HTTPRequest::SetSettings(s);
  repo_.Device("40F5849A", "builds", std::string(200, '1') + ";1.0.0\n");
  ReferenceServer server(repo_.path(), {"--fault-drip", "20"});
  ASSERT_TRUE(server.ok());
  try {
    HTTPRequest::GET(server.url().c_str(), {{"op", "builds"}, {"sn", "40F5849A"}});
    ADD_FAILURE() << "a dripping reply of 200 bytes was taken whole within 2 s";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Operation timed out after", 0), 0u) << e.what();
  }
}

TEST_F(HTTPRequestTest, EndlessBodyStopsAtTheCap) {
  HTTPSettings s = HTTPRequest::GetSettings();
  s.maxBodyBytes = 1024 * 1024;
  HTTPRequest::SetSettings(s);
  ReferenceServer server(repo_.path(), {"--fault-endless"});
  ASSERT_TRUE(server.ok());
  EXPECT_THROW(
      {
        try {
          HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Response body larger than 1048576 bytes");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(HTTPRequestTest, StalledServerEndsWithinTheLowSpeedTime) {
  SetLowSpeedTime(2);
  // Stalled after the first body line, and silent before any header.
  const std::vector<std::string> faults[] = {{"--fault-stall"}, {"--fault-delay-ms", "300000"}};
  for (const auto& fault : faults) {
    ReferenceServer server(repo_.path(), fault);
    ASSERT_TRUE(server.ok());
    const auto start = std::chrono::steady_clock::now();
    try {
      HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}});
      ADD_FAILURE() << fault[0] << ": a stalled request succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Operation too slow"), std::string::npos) << e.what();
    }
    // Far below the server's stall: the low-speed abort ended it, not the server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << fault[0];
  }
}

TEST_F(HTTPRequestTest, SlowButSteadyBodyIsNotAborted) {
  // A reply that starts late but then arrives in full is fine when the wait is inside the low-speed time.
  SetLowSpeedTime(5);
  ReferenceServer server(repo_.path(), {"--fault-delay-ms", "1500"});
  ASSERT_TRUE(server.ok());
  HTTPResponse r = HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}});
  EXPECT_EQ(r.get_status(), 200);
  EXPECT_EQ(r.body(), "ok\n");
}

// A self-signed certificate and its key for the given subject alternative name.
bool MakeCertificate(const std::string& dir, const std::string& san) {
  testsupport::ProcessResult r = testsupport::RunProcess(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=update server test",
       "-addext", "subjectAltName=" + san});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

TEST_F(HTTPRequestTest, HttpsNeedsAVerifiedCertificateAndHostName) {
  struct Case {
    const char* san;
    bool trusted;  // the certificate given as the trusted authority
    bool accepted;
  };
  const Case cases[] = {
      {"IP:127.0.0.1", false, false},          // self-signed, unknown to the system: refused
      {"IP:127.0.0.1", true, true},            // the same, trusted: accepted
      {"DNS:elsewhere.invalid", true, false},  // trusted but issued to another host: refused
  };
  for (const Case& c : cases) {
    testsupport::TempDir tls;
    ASSERT_TRUE(MakeCertificate(tls.path(), c.san));
    HTTPSettings s = saved_;
    s.caFile = c.trusted ? tls / "cert.pem" : "";
    HTTPRequest::SetSettings(s);
    ReferenceServer server(repo_.path(), {"--cert", tls / "cert.pem", "--key", tls / "key.pem"});
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(server.url().rfind("https://", 0), 0u);
    try {
      HTTPResponse r = HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}});
      EXPECT_TRUE(c.accepted) << c.san << " trusted=" << c.trusted << " was accepted";
      EXPECT_EQ(r.body(), "ok\n");
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.accepted) << c.san << " trusted=" << c.trusted << ": " << e.what();
    }
  }
}

}  // namespace
