// HTTP GET over libcurl's easy interface: one URL with a query string, a small text body back.
//
// The transport knows nothing of the update server's operations (UpdateServerRequest builds the
// parameters and reads the bodies). An HTTP error status is returned, not thrown; every transport
// failure throws std::runtime_error saying what went wrong: libcurl's own account of it, and the
// system's error text when a system call failed (for example "(Connection refused)").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class HTTPResponse {
 public:
  // maxBody: the body may grow to this many bytes; process() refuses more.
  explicit HTTPResponse(std::string request, size_t maxBody = SIZE_MAX);

  const char* get_request() const { return request.c_str(); }
  // The body as a C string (a body with a 0 byte reads short here; body() has all of it).
  const char* get_response() const { return response.c_str(); }
  const std::string& body() const { return response; }
  int64_t get_status() const { return status; }
  void set_status(int64_t code) { status = code; }

  // Appends length bytes to the body. False (nothing appended) when the body would pass its limit;
  // overflowed() stays true from then on.
  bool process(const char* bytes, size_t length);
  bool overflowed() const { return overflow; }

 private:
  std::string request;  // the complete URL, query string included
  int64_t status = 0;   // 0 until a request completed
  std::string response;
  size_t maxBody;
  bool overflow = false;
};

// Limits that keep a request from hanging the tool or exhausting memory. Defaults: 30 s to connect
// (TLS handshake included), abort when fewer than 1 byte/s arrive for 60 s, at most 10 minutes for the
// whole request (a firmware file is a few MiB: even a slow line is done long before; a server that
// drips its reply is not), body at most 64 MiB.
//
// The first use reads overrides from the environment, once:
//   UPDATER_HTTP_CONNECT_TIMEOUT  seconds to connect
//   UPDATER_HTTP_LOW_SPEED_TIME   seconds below the low-speed limit before the request is abandoned
//   UPDATER_HTTP_TIMEOUT          seconds one request may take in all
//   UPDATER_HTTP_MAX_BODY         largest body in bytes
//   UPDATER_HTTP_CA_FILE          PEM file of the certificate authorities to trust instead of the system's
// Values that are not positive decimal numbers are ignored. HTTPRequest::SetSettings replaces them all.
struct HTTPSettings {
  long connectTimeoutSec = 30;
  long lowSpeedBytesPerSec = 1;
  long lowSpeedTimeSec = 60;
  long totalTimeoutSec = 600;
  size_t maxBodyBytes = size_t{64} * 1024 * 1024;
  std::string caFile;  // empty: the system's trust store
};

class HTTPRequest {
 public:
  // GET url?name=value&...& with the parameters in ascending byte order of their names. Names and values
  // go in as they are: callers pass text that needs no percent-encoding or is already encoded.
  static HTTPResponse GET(const char* url, const std::map<std::string, std::string>& parameters);

  // The URL that GET requests: url alone without parameters; otherwise url, "?", and "name=value&" per
  // parameter (the last pair keeps its "&").
  static std::string BuildURL(const char* url, const std::map<std::string, std::string>& parameters);

  // The URL as it may be shown or logged: user name and password (scheme://user:password@host/...)
  // replaced by "***". Everything else is kept.
  static std::string Redacted(const std::string& url);

  static HTTPSettings GetSettings();
  static void SetSettings(const HTTPSettings& settings);
};
