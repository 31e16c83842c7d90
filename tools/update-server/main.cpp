// update-server: a reference update server. Serves a firmware repository directory on the query API of
// "/cgi/u" over HTTP (or HTTPS with --cert and --key). Fault switches make it misbehave on purpose, for
// testing clients; see README.md.
#include <getopt.h>
#include <signal.h>

#include <httplib.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tools/update-server/Repository.h"

#if defined(__SANITIZE_THREAD__)
// The HTTP library is not built with ThreadSanitizer: the requests that its worker threads serve at the same
// time (clients downloading for several devices at once) move through its own buffers and queues, which the
// sanitizer cannot follow. Its accesses are left out; the server's own are still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace {

constexpr int kDefaultPort = 8740;
// An endless body still ends somewhere, so a client without a size limit cannot take the machine's memory.
constexpr size_t kEndlessSafetyBytes = size_t{1} << 30;

struct Faults {
  int status = 0;                        // non-zero: answer with this HTTP status and "error"
  std::optional<std::string> firstLine;  // replaces the reply's first line
  std::optional<size_t> keepLines;       // send only this many lines (0: empty body)
  bool crlf = false;                     // end lines with "\r\n"
  long delayMs = 0;                      // wait before answering
  bool stall = false;                    // send the first line, then nothing
  bool corruptBase64 = false;            // damage the base64 line of BIRD replies
  bool endless = false;                  // after the first line, send data without end
  std::optional<size_t> truncateBird;    // BIRD replies carry only this many bytes of the file
  std::optional<std::string> birdBuild;  // BIRD replies carry this build's file, whatever was asked
  long dripBytesPerSec = 0;              // non-zero: the reply goes out this many bytes a second
  std::set<std::string> ops;             // the operations the faults apply to; empty: all
};

struct Options {
  std::string repo;
  std::string address = "127.0.0.1";
  int port = kDefaultPort;
  std::string portFile;
  std::string queryLog;
  std::string cert;
  std::string key;
  bool verbose = false;
  Faults faults;
};

std::atomic<bool> stopping{false};

const char kUsage[] =
    "Usage: update-server --repo DIR [options]\n"
    "Serves the firmware repository DIR on http://ADDRESS:PORT/cgi/u.\n"
    "  --repo DIR            firmware repository (layout in README.md)\n"
    "  --address ADDR        address to listen on (default 127.0.0.1)\n"
    "  --port N              port to listen on (default 8740; 0 picks a free one)\n"
    "  --port-file FILE      write the port in use to FILE once listening\n"
    "  --query-log FILE      append every query string received, one a line, as sent\n"
    "  --cert FILE --key FILE  serve HTTPS with this PEM certificate and key\n"
    "  --verbose             log each request to standard error\n"
    "Fault switches (for testing clients):\n"
    "  --fault-status CODE   answer with HTTP status CODE and the body \"error\"\n"
    "  --fault-first-line T  replace the first line \"ok\" with T\n"
    "  --fault-keep-lines N  send only the first N lines of each reply (0: empty body)\n"
    "  --fault-crlf          end lines with \"\\r\\n\" instead of \"\\n\"\n"
    "  --fault-delay-ms N    wait N milliseconds before answering\n"
    "  --fault-stall         send the first line, then nothing more until the client leaves\n"
    "  --fault-corrupt-base64  damage the base64 text of BIRD replies\n"
    "  --fault-endless       after the first line, send data without end\n"
    "  --fault-truncate-bird N  BIRD replies carry only the first N bytes of the file\n"
    "  --fault-bird-build B  BIRD replies carry the file of build B, whatever build was asked for\n"
    "  --fault-drip N        send each reply at N bytes a second\n"
    "  --fault-op OP         apply the faults only to operation OP (hi, qu, bird, builds, fix, ent_jwt);\n"
    "                        may be repeated; default all\n";

bool _parse_number(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

bool _parse_options(int argc, char** argv, Options& o) {
  enum {
    kRepo = 256,
    kAddress,
    kPort,
    kPortFile,
    kQueryLog,
    kCert,
    kKey,
    kVerbose,
    kHelp,
    kStatus,
    kFirstLine,
    kKeepLines,
    kCrlf,
    kDelay,
    kStall,
    kCorrupt,
    kEndless,
    kTruncate,
    kBirdBuild,
    kDrip,
    kOp
  };
  static const option longOptions[] = {
      {"repo", required_argument, nullptr, kRepo},
      {"address", required_argument, nullptr, kAddress},
      {"port", required_argument, nullptr, kPort},
      {"port-file", required_argument, nullptr, kPortFile},
      {"query-log", required_argument, nullptr, kQueryLog},
      {"cert", required_argument, nullptr, kCert},
      {"key", required_argument, nullptr, kKey},
      {"verbose", no_argument, nullptr, kVerbose},
      {"help", no_argument, nullptr, kHelp},
      {"fault-status", required_argument, nullptr, kStatus},
      {"fault-first-line", required_argument, nullptr, kFirstLine},
      {"fault-keep-lines", required_argument, nullptr, kKeepLines},
      {"fault-crlf", no_argument, nullptr, kCrlf},
      {"fault-delay-ms", required_argument, nullptr, kDelay},
      {"fault-stall", no_argument, nullptr, kStall},
      {"fault-corrupt-base64", no_argument, nullptr, kCorrupt},
      {"fault-endless", no_argument, nullptr, kEndless},
      {"fault-truncate-bird", required_argument, nullptr, kTruncate},
      {"fault-bird-build", required_argument, nullptr, kBirdBuild},
      {"fault-drip", required_argument, nullptr, kDrip},
      {"fault-op", required_argument, nullptr, kOp},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  long n = 0;
  while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
    switch (c) {
      case kRepo:
        o.repo = optarg;
        break;
      case kAddress:
        o.address = optarg;
        break;
      case kPort:
        if (!_parse_number(optarg, 0, 65535, n)) return false;
        o.port = static_cast<int>(n);
        break;
      case kPortFile:
        o.portFile = optarg;
        break;
      case kQueryLog:
        o.queryLog = optarg;
        break;
      case kCert:
        o.cert = optarg;
        break;
      case kKey:
        o.key = optarg;
        break;
      case kVerbose:
        o.verbose = true;
        break;
      case kHelp:
        fputs(kUsage, stdout);
        exit(0);
      case kStatus:
        if (!_parse_number(optarg, 100, 999, n)) return false;
        o.faults.status = static_cast<int>(n);
        break;
      case kFirstLine:
        o.faults.firstLine = optarg;
        break;
      case kKeepLines:
        if (!_parse_number(optarg, 0, 1000000, n)) return false;
        o.faults.keepLines = static_cast<size_t>(n);
        break;
      case kCrlf:
        o.faults.crlf = true;
        break;
      case kDelay:
        if (!_parse_number(optarg, 0, 3600000, n)) return false;
        o.faults.delayMs = n;
        break;
      case kStall:
        o.faults.stall = true;
        break;
      case kCorrupt:
        o.faults.corruptBase64 = true;
        break;
      case kEndless:
        o.faults.endless = true;
        break;
      case kTruncate:
        if (!_parse_number(optarg, 0, 1L << 30, n)) return false;
        o.faults.truncateBird = static_cast<size_t>(n);
        break;
      case kBirdBuild:
        if (!_parse_number(optarg, 0, 4294967295L, n)) return false;
        o.faults.birdBuild = std::to_string(n);
        break;
      case kDrip:
        if (!_parse_number(optarg, 1, 1L << 30, n)) return false;
        o.faults.dripBytesPerSec = n;
        break;
      case kOp:
        o.faults.ops.insert(optarg);
        break;
      default:
        return false;
    }
  }
  return optind == argc && !o.repo.empty() && o.cert.empty() == o.key.empty();
}

std::mutex stopMutex;
std::condition_variable stopSignal;  // notified, under stopMutex, when stopping becomes true

// Waits up to ms milliseconds; returns at once when the server stops.
void _pause(long ms) {
  std::unique_lock<std::mutex> lock(stopMutex);
  stopSignal.wait_for(lock, std::chrono::milliseconds(ms), [] { return stopping.load(); });
}

class QueryLog {
 public:
  explicit QueryLog(const std::string& path) {
    if (!path.empty()) file_.reset(fopen(path.c_str(), "a"));
  }
  bool ok(const std::string& path) const { return path.empty() || file_ != nullptr; }
  void write(const std::string& query) {
    if (!file_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(file_.get(), "%s\n", query.c_str());
    fflush(file_.get());
  }

 private:
  struct Closer {
    void operator()(FILE* f) const { fclose(f); }
  };
  std::mutex mutex_;
  std::unique_ptr<FILE, Closer> file_;  // guarded by mutex_
};

std::string _join(const std::vector<std::string>& lines, const char* eol) {
  std::string body;
  for (const std::string& line : lines) body += line + eol;
  return body;
}

void _serve(const Options& o, const updateserver::Repository& repo, QueryLog& log, const httplib::Request& req,
            httplib::Response& res) {
  // The raw query, exactly as the client sent it (order, encoding, final "&").
  const size_t q = req.target.find('?');
  log.write(q == std::string::npos ? std::string() : req.target.substr(q + 1));

  std::map<std::string, std::string> parameters;
  for (const auto& [name, value] : req.params) parameters.emplace(name, value);  // first of a name wins
  const std::string op = parameters.count("op") ? parameters["op"] : std::string();
  const Faults& f = o.faults;
  const bool faulty = f.ops.empty() || f.ops.count(op) != 0;

  if (faulty && f.delayMs > 0) _pause(f.delayMs);
  if (faulty && f.status != 0) {
    res.status = f.status;
    res.set_content("error\n", "text/plain");
    return;
  }

  if (faulty && op == "bird" && f.birdBuild) parameters["bld"] = *f.birdBuild;
  updateserver::Reply reply = repo.Answer(parameters, faulty ? f.truncateBird : std::nullopt);
  if (faulty) {
    if (f.firstLine && !reply.lines.empty()) reply.lines[0] = *f.firstLine;
    if (f.corruptBase64 && reply.isBird && reply.lines.size() > 1) {
      std::string& text = reply.lines[1];
      // A character outside the alphabet in the middle, and a misplaced "=" near the start.
      if (!text.empty()) text[text.size() / 2] = '*';
      if (text.size() > 1) text[1] = '=';
    }
    if (f.keepLines && reply.lines.size() > *f.keepLines) reply.lines.resize(*f.keepLines);
  }
  const char* eol = faulty && f.crlf ? "\r\n" : "\n";
  res.status = reply.status;

  if (faulty && (f.stall || f.endless)) {
    const std::string head = reply.lines.empty() ? std::string() : reply.lines[0] + eol;
    const bool endless = f.endless;
    auto sent = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("text/plain", [head, endless, sent](size_t, httplib::DataSink& sink) {
      if (stopping) return false;
      if (*sent == 0 && !head.empty()) {
        *sent = head.size();
        return sink.write(head.data(), head.size());
      }
      if (!endless) {
        _pause(200);  // stalled: the provider is asked again until the client leaves or the server stops
        return !stopping;
      }
      if (*sent >= kEndlessSafetyBytes) {
        sink.done();
        return true;
      }
      static const std::string block(64 * 1024, 'A');
      *sent += block.size();
      return sink.write(block.data(), block.size());  // false once the client has gone
    });
    return;
  }
  if (faulty && f.dripBytesPerSec > 0) {
    // A few bytes at a time, paced to the rate: slow enough to take long, never slow enough to stall.
    auto body = std::make_shared<std::string>(_join(reply.lines, eol));
    const long rate = f.dripBytesPerSec;
    const size_t piece = static_cast<size_t>(std::max(1L, rate / 10));
    res.set_content_provider(body->size(), "text/plain",
                             [body, rate, piece](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (stopping) return false;
                               const size_t n = std::min(piece, length);
                               _pause(static_cast<long>(n * 1000 / static_cast<size_t>(rate)));
                               return sink.write(body->data() + offset, n);
                             });
    return;
  }
  res.set_content(_join(reply.lines, eol), "text/plain");
}

bool _write_port_file(const std::string& path, int port) {
  const std::string temp = path + ".tmp";
  FILE* f = fopen(temp.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = fprintf(f, "%d\n", port) > 0;
  if (fclose(f) != 0 || !written) return false;
  // Renamed into place so a reader never sees a partial number.
  return rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!_parse_options(argc, argv, o)) {
    fputs(kUsage, stderr);
    return 2;
  }
  QueryLog queryLog(o.queryLog);
  if (!queryLog.ok(o.queryLog)) {
    fprintf(stderr, "update-server: cannot open query log %s\n", o.queryLog.c_str());
    return 1;
  }
  updateserver::Repository repo(o.repo);

  // SIGINT and SIGTERM are taken by one thread with sigwait; every other thread blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  if (!o.cert.empty()) {
    server = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    fprintf(stderr, "update-server: cannot load certificate %s or key %s\n", o.cert.c_str(), o.key.c_str());
    return 1;
  }
  server->Get("/cgi/u",
              [&](const httplib::Request& req, httplib::Response& res) { _serve(o, repo, queryLog, req, res); });
  if (o.verbose) {
    server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.target.c_str(), res.status);
    });
  }

  int port = o.port;
  if (port == 0) {
    port = server->bind_to_any_port(o.address);
  } else if (!server->bind_to_port(o.address, port)) {
    port = -1;
  }
  if (port <= 0) {
    fprintf(stderr, "update-server: cannot listen on %s:%d\n", o.address.c_str(), o.port);
    return 1;
  }
  if (!o.portFile.empty() && !_write_port_file(o.portFile, port)) {
    fprintf(stderr, "update-server: cannot write port file %s\n", o.portFile.c_str());
    return 1;
  }
  printf("update-server: serving %s on %s://%s:%d/cgi/u\n", o.repo.c_str(), o.cert.empty() ? "http" : "https",
         o.address.c_str(), port);
  fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    {
      std::lock_guard<std::mutex> lock(stopMutex);
      stopping = true;
    }
    stopSignal.notify_all();
    server->stop();
  });
  server->listen_after_bind();
  // listen_after_bind also returns on its own failure; wake the waiter then.
  if (!stopping) kill(getpid(), SIGTERM);
  waiter.join();
  return 0;
}
