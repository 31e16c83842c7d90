#include "server/UpdateServerRequest.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <optional>

#include "app/Log.h"
#include "devlib/common/aVersion.h"
#include "server/HTTPRequest.h"

namespace {

using Parameters = std::map<std::string, std::string>;

std::string _serial_text(uint32_t serial) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

int _digit(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// Reads an unsigned number from the start of text the way strtoul does (leading blanks skipped, base 0
// chooses 0x hexadecimal, leading-0 octal or decimal; base 16 allows a 0x prefix) and stops at the first
// character that is not a digit. No digits, or a value beyond 32 bits, reads as 0: a number that does not
// fit must not turn into another device's serial number or build.
uint32_t _parse_u32(const std::string& text, unsigned base) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const bool hexPrefix = i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
                         i + 2 < text.size() && _digit(text[i + 2], 16) >= 0;
  if (base == 0) base = hexPrefix ? 16 : (i < text.size() && text[i] == '0' ? 8 : 10);
  if (base == 16 && hexPrefix) i += 2;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int d = _digit(text[i], base);
    if (d < 0) break;
    value = value * base + static_cast<unsigned>(d);
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

// The part of a request shared by every operation: GET, status 200, a first line beginning with "ok".
// On success, lines holds the body's lines (the "ok" line first).
bool _request(const char* name, const char* url, const Parameters& parameters, std::vector<std::string>& lines) {
  const char* base = url != nullptr ? url : UPDATE_SERVER_DEFAULT_URL;
  try {
    HTTPResponse response = HTTPRequest::GET(base, parameters);
    if (response.get_status() != 200) {
      if (std::string(name) == "ping") {
        Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()),
                 response.get_response());
      } else {
        Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response.get_status()),
                 response.get_response());
      }
      return false;
    }
    lines = UpdateServerRequest::SplitLines(response.body());
    // An empty body has no first line and fails here as well.
    if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
      Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request());
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    return false;
  }
}

std::string _cut_at_cr(const std::string& line) { return line.substr(0, line.find('\r')); }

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

std::vector<std::string> UpdateServerRequest::SplitLines(const std::string& body) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    if (end > start) lines.emplace_back(body, start, end - start);
    start = end + 1;
  }
  return lines;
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
  std::vector<std::string> lines;
  return _request("ping", url, {{"op", "hi"}, {"rv", "2"}}, lines);
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware, const char* url) {
  std::vector<std::string> lines;
  if (!_request("QueryBuild", url, {{"op", "qu"}, {"sn", _serial_text(serial)}}, lines)) return false;
  if (lines.size() > 1) build = lines[1];
  if (lines.size() > 2) firmware = _cut_at_cr(lines[2]);
  return true;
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
  std::vector<std::string> lines;
  if (!_request("GetBuild", url, parameters, lines)) return false;
  if (lines.size() > 1) out = std::move(lines[1]);
  return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, std::map<std::string, std::string>& builds,
                                       const char* url) {
  builds.clear();
  std::vector<std::string> lines;
  if (!_request("GetBuildList", url, {{"op", "builds"}, {"sn", _serial_text(serial)}}, lines)) return false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.size() < 3) continue;
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
    const size_t split = line.find_first_of(";\r");
    std::string build = line.substr(0, split);
    std::string version;
    if (split != std::string::npos && line[split] == ';') {
      const size_t start = split + 1;
      version = line.substr(start, line.find_first_of(";\r", start) - start);
    }
    Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(), version.c_str());
    builds.emplace(std::move(build), std::move(version));  // the first occurrence of a build wins
  }
  return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t& serial, uint32_t& build,
                                          const char* url) {
  char fp[64];
  snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
           fingerprint[3]);
  std::vector<std::string> lines;
  if (!_request("GetRecoveryInfo", url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}}, lines)) return false;
  if (lines.size() > 1) serial = _parse_u32(lines[1], 16);
  if (lines.size() > 2) build = _parse_u32(lines[2], 0);
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", lines[0].c_str(),
           lines.size() > 1 ? lines[1].c_str() : "", lines.size() > 2 ? lines[2].c_str() : "");
  return true;
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const char* url) {
  std::vector<std::string> lines;
  if (!_request("GetDeviceJWT", url, {{"json", "false"}, {"op", "ent_jwt"}, {"sn", _serial_text(serial)}}, lines)) {
    return false;
  }
  if (lines.size() < 2 || lines[1].size() <= 2) return false;
  const std::string& line = lines[1];
  Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line.c_str());
  const size_t dot1 = line.find('.');
  if (dot1 == std::string::npos) return false;
  const size_t dot2 = line.find('.', dot1 + 1);
  if (dot2 == std::string::npos) return false;
  const std::string header = line.substr(0, dot1);
  const std::string payload = line.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string signature = _cut_at_cr(line.substr(dot2 + 1));
  if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return false;
  token = header + "." + payload + "." + signature;
  return true;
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
