#include "server/UpdateServerRequest.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <optional>

#include "app/Log.h"
#include "app/SafeText.h"
#include "devlib/common/aVersion.h"
#include "server/HTTPRequest.h"
#include "server/ServerReplies.h"

namespace {

using Parameters = std::map<std::string, std::string>;

// Why the last request of this thread failed; see UpdateServerRequest::LastFailure.
thread_local std::string lastFailure;

// Up to two lines of a reply that was refused, for the user to see what the server said instead.
std::string _reply_excerpt(const std::string& body) {
  constexpr size_t kShown = 80;
  std::string excerpt;
  std::vector<std::string> lines = ServerReplies::SplitLines(body);
  for (size_t i = 0; i < lines.size() && i < 2; ++i) {
    std::string line = lines[i].substr(0, lines[i].find('\r'));
    if (line.size() > kShown) line = line.substr(0, kShown) + "...";
    excerpt += (i > 0 ? " / " : "") + SafeText(line);
  }
  return excerpt.empty() ? "an empty reply" : "\"" + excerpt + "\"";
}

// The reply was "ok" but its lines are not what the operation needs.
bool _parsed(bool ok) {
  if (!ok) lastFailure = "the server's reply is not in the expected form";
  return ok;
}

std::string _serial_text(uint32_t serial) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// The part of a request shared by every operation: GET, status 200, a first line beginning with "ok".
// On success, the response, whose body goes to the operation's parser (server/ServerReplies.h).
std::optional<HTTPResponse> _request(const char* name, const char* url, const Parameters& parameters) {
  const char* base = url != nullptr ? url : UPDATE_SERVER_DEFAULT_URL;
  lastFailure.clear();
  try {
    HTTPResponse response = HTTPRequest::GET(base, parameters);
    if (response.get_status() != 200) {
      lastFailure = "HTTP status " + std::to_string(response.get_status());
      if (std::string(name) == "ping") {
        Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()),
                 response.get_response());
      } else {
        Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response.get_status()),
                 response.get_response());
      }
      return std::nullopt;
    }
    // An empty body has no first line and fails here as well.
    if (!ServerReplies::BeginsWithOk(response.body())) {
      Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
               HTTPRequest::Redacted(response.get_request()).c_str());
      lastFailure = "the server did not answer \"ok\" but " + _reply_excerpt(response.body());
      return std::nullopt;
    }
    return response;
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    lastFailure = e.what();
    return std::nullopt;
  }
}

// One version part: the leading decimal digits ("1-rc" reads 1). No digits, or more than 64 bits, is not
// a number.
std::optional<uint64_t> _version_part(const std::string& part, std::string& error) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(part[i] - '0'), &value)) {
      error = "out of range: " + part;
      return std::nullopt;
    }
  }
  if (i == 0) {
    error = "not a number: " + part;
    return std::nullopt;
  }
  return value;
}

struct SortKey {
  bool valid = false;
  uint8_t major = 0, minor = 0, patch = 0;  // versions compare modulo 256
};

SortKey _sort_key(const std::string& version) {
  SortKey key;
  std::vector<std::string> parts = UpdateServerRequest::SplitCorvantisVersion(version);
  if (parts.size() != 3) return key;
  uint64_t values[3];
  for (size_t i = 0; i < 3; ++i) {
    std::string error;
    std::optional<uint64_t> v = _version_part(parts[i], error);
    if (!v) {
      Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", error.c_str());
      return key;
    }
    values[i] = *v;
  }
  key.valid = true;
  key.major = static_cast<uint8_t>(values[0]);
  key.minor = static_cast<uint8_t>(values[1]);
  key.patch = static_cast<uint8_t>(values[2]);
  return key;
}

}  // namespace

std::string UpdateServerRequest::LastFailure() {
  return lastFailure;
}

std::vector<std::string> UpdateServerRequest::SplitLines(const std::string& body) {
  return ServerReplies::SplitLines(body);
}

std::string UpdateServerRequest::PercentEncode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

bool UpdateServerRequest::ping(const char* url) {
  std::optional<HTTPResponse> reply = _request("ping", url, {{"op", "hi"}, {"rv", "2"}});
  return reply && _parsed(ServerReplies::Ping(reply->body()));
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware, const char* url) {
  std::optional<HTTPResponse> reply = _request("QueryBuild", url, {{"op", "qu"}, {"sn", _serial_text(serial)}});
  if (!reply) return false;
  return _parsed(ServerReplies::QueryBuild(reply->body(), build, firmware));
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* firmware, const char* build, std::string& out,
                                   const char* url, bool noCal) {
  out.clear();
  // The firmware identifier is the server's own text: encode it before it goes back into a query.
  const Parameters parameters = {{"bld", PercentEncode(build != nullptr ? build : "")},
                                 {"fw", PercentEncode(firmware != nullptr ? firmware : "")},
                                 {"no_cal", noCal ? "true" : "false"},
                                 {"op", "bird"},
                                 {"sn", _serial_text(serial)}};
  std::optional<HTTPResponse> reply = _request("GetBuild", url, parameters);
  if (!reply) return false;
  return _parsed(ServerReplies::GetBuild(reply->body(), out));
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, std::map<std::string, std::string>& builds, const char* url) {
  builds.clear();
  std::optional<HTTPResponse> reply = _request("GetBuildList", url, {{"op", "builds"}, {"sn", _serial_text(serial)}});
  if (!reply) return false;
  return _parsed(ServerReplies::GetBuildList(reply->body(), builds));
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t& serial, uint32_t& build,
                                          const char* url) {
  char fp[64];
  snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
           fingerprint[3]);
  std::optional<HTTPResponse> reply = _request("GetRecoveryInfo", url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}});
  if (!reply) return false;
  return _parsed(ServerReplies::GetRecoveryInfo(reply->body(), serial, build));
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const char* url) {
  std::optional<HTTPResponse> reply =
      _request("GetDeviceJWT", url, {{"json", "false"}, {"op", "ent_jwt"}, {"sn", _serial_text(serial)}});
  if (!reply) return false;
  return _parsed(ServerReplies::GetDeviceJWT(reply->body(), token));
}

std::vector<std::string> UpdateServerRequest::SplitCorvantisVersion(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) parts.clear();
  return parts;
}

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const std::map<std::string, std::string>& builds) {
  // Each version is read once; a text that is not three dotted numbers sorts after every valid one, so
  // the order is a strict weak ordering whatever the mix.
  struct Entry {
    std::pair<std::string, std::string> item;
    SortKey key;
  };
  std::vector<Entry> entries;
  entries.reserve(builds.size());
  for (const auto& item : builds) entries.push_back({item, _sort_key(item.second)});

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.key.valid != b.key.valid) return a.key.valid;
    if (!a.key.valid) return false;
    return !aVersion_IsAtLeastCompare(b.key.major, b.key.minor, b.key.patch, a.key.major, a.key.minor, a.key.patch);
  });

  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(entries.size());
  for (Entry& e : entries) sorted.push_back(std::move(e.item));
  return sorted;
}
