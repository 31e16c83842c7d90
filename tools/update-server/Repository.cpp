/*
 * Answers query-API requests from files under root_. Answer reads op, checks the serial through
 * _hex_word, and hands off to one private method per operation. Each method reads its file afresh
 * through _read_lines or _read_file and builds a Reply whose first line is "ok", or "error"
 * followed by a reason. Malformed parameters answer status 400, while missing files answer status
 * 200 with an error line. Base64Encode turns a BIRD file into the single text line of its reply.
 */
#include "tools/update-server/Repository.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

namespace updateserver {

namespace {

// An error reply has two lines, "error" and the reason, and is never marked as BIRD.
Reply _error(int status, const std::string& why) {
  return Reply{status, {"error", why}, false};
}

bool _is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "1" to "FFFFFFFF" (either case) as the eight upper-case digits that name a directory or file; nothing
// else, so no query value can reach outside the repository.
std::optional<std::string> _hex_word(const std::string& text) {
  // With at most eight hex digits the value fits 32 bits, and any other character is rejected, so
  // '/' and '.' cannot reach a path; e.g. "abc" gives "00000ABC".
  if (text.empty() || text.size() > 8) return std::nullopt;
  for (char c : text) {
    if (!_is_hex(c)) return std::nullopt;
  }
  char out[16];
  snprintf(out, sizeof out, "%08lX", strtoul(text.c_str(), nullptr, 16));
  return std::string(out);
}

bool _is_decimal(const std::string& text) {
  // Digits only, at most ten, so a build number cannot carry path characters into a file name.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> _read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // Only a read failure counts as an error; an empty file gives an empty string.
  if (in.bad()) return std::nullopt;
  return content.str();
}

// Non-empty lines of a text file, each without a trailing "\r" (so files written on any system serve the
// same replies; the --crlf fault switch adds carriage returns on the wire instead).
std::optional<std::vector<std::string>> _read_lines(const std::string& path) {
  std::optional<std::string> content = _read_file(path);
  if (!content) return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream in(*content);
  std::string line;
  while (std::getline(in, line)) {
    // getline already removes the '\n'; a line holding only "\r" becomes empty and is dropped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string _get(const std::map<std::string, std::string>& p, const char* name) {
  auto it = p.find(name);
  // A parameter that is absent reads the same as one that is present but empty.
  return it == p.end() ? std::string() : it->second;
}

}  // namespace

Repository::Repository(std::string root) : root_(std::move(root)) {}

Reply Repository::Answer(const std::map<std::string, std::string>& p, std::optional<size_t> truncateBird) const {
  const std::string op = _get(p, "op");
  if (op == "hi") return _ping();
  // These four operations need a serial, so a bad or missing sn answers 400 before the operation
  // is chosen.
  if (op == "qu" || op == "bird" || op == "builds" || op == "ent_jwt") {
    std::optional<std::string> serial = _hex_word(_get(p, "sn"));
    if (!serial) return _error(400, "bad serial number");
    if (op == "qu") return _query_build(*serial);
    if (op == "builds") return _builds(*serial);
    if (op == "ent_jwt") {
      // Only json=true is refused, with status 200; a missing json or any other value gets the
      // token.
      if (_get(p, "json") == "true") return _error(200, "only json=false is served");
      return _token(*serial);
    }
    const std::string noCal = _get(p, "no_cal");
    // no_cal must be exactly "true" or "false"; missing or any other value answers 400.
    if (noCal != "true" && noCal != "false") return _error(400, "no_cal must be true or false");
    return _bird(*serial, _get(p, "bld"), _get(p, "fw"), noCal == "true", truncateBird);
  }
  if (op == "fix") return _fix(_get(p, "fp"));
  // A missing op also ends here.
  return _error(400, "unknown operation");
}

Reply Repository::_ping() const {
  return Reply{200, {"ok"}, false};
}

Reply Repository::_query_build(const std::string& serial) const {
  std::optional<std::vector<std::string>> current = _read_lines(root_ + "/devices/" + serial + "/current");
  // A missing or empty current file means unknown device; otherwise up to its first two lines
  // follow "ok".
  if (!current || current->empty()) return _error(200, "unknown device");
  Reply reply{200, {"ok"}, false};
  for (size_t i = 0; i < current->size() && i < 2; ++i) reply.lines.push_back((*current)[i]);
  return reply;
}

Reply Repository::_bird(const std::string& serial, const std::string& build, const std::string& firmware, bool noCal,
                        std::optional<size_t> truncate) const {
  if (!_is_decimal(build)) return _error(400, "bad build number");
  const std::string device = root_ + "/devices/" + serial;
  // A device whose current file names a firmware identifier is served only to a request that sends it back.
  std::optional<std::vector<std::string>> current = _read_lines(device + "/current");
  // The identifier is checked only when current has at least two lines; otherwise any firmware
  // value is served, even an empty one.
  if (current && current->size() >= 2 && (*current)[1] != firmware) {
    return _error(200, "firmware identifier mismatch");
  }
  std::optional<std::string> bytes;
  // With noCal, build 42 tries "42-nocal.bird" first and falls back to "42.bird".
  if (noCal) bytes = _read_file(device + "/" + build + "-nocal.bird");
  if (!bytes) bytes = _read_file(device + "/" + build + ".bird");
  if (!bytes) return _error(200, "no such build");
  // The file is cut before encoding, so the base64 text stays valid but holds fewer bytes; a limit
  // larger than the file leaves it whole.
  if (truncate && bytes->size() > *truncate) bytes->resize(*truncate);
  return Reply{200, {"ok", Base64Encode(*bytes)}, true};
}

Reply Repository::_builds(const std::string& serial) const {
  std::optional<std::vector<std::string>> builds = _read_lines(root_ + "/devices/" + serial + "/builds");
  // A missing builds file means unknown device, but an existing empty one answers "ok" alone.
  if (!builds) return _error(200, "unknown device");
  Reply reply{200, {"ok"}, false};
  reply.lines.insert(reply.lines.end(), builds->begin(), builds->end());
  return reply;
}

Reply Repository::_fix(const std::string& fingerprint) const {
  // Four words separated by single spaces (the query's "%20", decoded).
  std::string name;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // The fourth word runs to the end of the string; "1 2 3 abc" gives
    // "00000001-00000002-00000003-00000ABC", and a doubled space makes an empty word, which is
    // rejected.
    const size_t end = i < 3 ? fingerprint.find(' ', start) : fingerprint.size();
    if (end == std::string::npos) return _error(400, "bad fingerprint");
    std::optional<std::string> word = _hex_word(fingerprint.substr(start, end - start));
    if (!word) return _error(400, "bad fingerprint");
    name += (i > 0 ? "-" : "") + *word;
    start = end + 1;
  }
  std::optional<std::vector<std::string>> answer = _read_lines(root_ + "/recovery/" + name);
  if (!answer) return _error(200, "unknown chip");
  Reply reply{200, {"ok"}, false};
  for (size_t i = 0; i < answer->size() && i < 2; ++i) reply.lines.push_back((*answer)[i]);
  return reply;
}

Reply Repository::_token(const std::string& serial) const {
  std::optional<std::vector<std::string>> token = _read_lines(root_ + "/devices/" + serial + "/token");
  // Only the token file's first non-empty line is sent.
  if (!token || token->empty()) return _error(200, "no token for device");
  return Reply{200, {"ok", (*token)[0]}, false};
}

std::string Base64Encode(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes, e.g. 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    // The 24 bits of three bytes split into four 6-bit alphabet indexes.
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two leftover bytes are padded with zero bits: "M" (0x4D) gives "TQ==", and "Ma" gives
  // "TWE=".
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v =
        static_cast<unsigned char>(bytes[i]) << 16 | (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += two ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace updateserver
