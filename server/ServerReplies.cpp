#include "server/ServerReplies.h"

#include <utility>

#include "app/Log.h"

namespace {

int _digit(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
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

std::string _cut_at_cr(const std::string& line) {
  return line.substr(0, line.find('\r'));
}

// The body's lines when its first line begins with "ok"; false (lines empty) otherwise.
bool _ok_lines(const std::string& body, std::vector<std::string>& lines) {
  lines = ServerReplies::SplitLines(body);
  return !lines.empty() && lines[0].compare(0, 2, "ok") == 0;
}

}  // namespace

namespace ServerReplies {

std::vector<std::string> SplitLines(const std::string& body) {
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

bool BeginsWithOk(const std::string& body) {
  // Empty lines vanish, so the first line starts after any leading newlines. "ok" holds no newline,
  // so comparing two bytes of the body there compares the first line's first two characters.
  const size_t first = body.find_first_not_of('\n');
  return first != std::string::npos && body.compare(first, 2, "ok") == 0;
}

bool Ping(const std::string& body) {
  return BeginsWithOk(body);
}

bool QueryBuild(const std::string& body, std::string& build, std::string& firmware) {
  std::vector<std::string> lines;
  if (!_ok_lines(body, lines)) return false;
  if (lines.size() > 1) build = lines[1];
  if (lines.size() > 2) firmware = _cut_at_cr(lines[2]);
  return true;
}

bool GetBuild(const std::string& body, std::string& out) {
  out.clear();
  std::vector<std::string> lines;
  if (!_ok_lines(body, lines)) return false;
  if (lines.size() > 1) out = std::move(lines[1]);
  return true;
}

bool GetBuildList(const std::string& body, std::map<std::string, std::string>& builds) {
  builds.clear();
  std::vector<std::string> lines;
  if (!_ok_lines(body, lines)) return false;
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

bool GetRecoveryInfo(const std::string& body, uint32_t& serial, uint32_t& build) {
  std::vector<std::string> lines;
  if (!_ok_lines(body, lines)) return false;
  if (lines.size() > 1) serial = _parse_u32(lines[1], 16);
  if (lines.size() > 2) build = _parse_u32(lines[2], 0);
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", lines[0].c_str(),
           lines.size() > 1 ? lines[1].c_str() : "", lines.size() > 2 ? lines[2].c_str() : "");
  return true;
}

bool GetDeviceJWT(const std::string& body, std::string& token) {
  std::vector<std::string> lines;
  if (!_ok_lines(body, lines)) return false;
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

}  // namespace ServerReplies
