// The update server's query API: one class-level function per operation. Each builds its query, sends it
// with HTTPRequest::GET to the "/cgi/u" URL, checks the reply and parses it into plain values.
//
// Reply grammar: only status 200 counts; the body is split at "\n" with empty lines dropped; the first line
// must begin with "ok". Every failure returns false with one DEBUG_ServerComm log line; nothing throws.
// LastFailure() then says why, for the user.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/ServerDefaults.h"

class UpdateServerRequest {
 public:
  // A null url means UPDATE_SERVER_DEFAULT_URL everywhere.
  static bool ping(const char* url);
  // Line 2 into build, line 3 (cut at "\r") into firmware; a missing line leaves its output alone.
  static bool QueryBuild(uint32_t serial, std::string& build, std::string& firmware, const char* url);
  // out is cleared first and then holds line 2, the BIRD file as base64 text.
  static bool GetBuild(uint32_t serial, const char* firmware, const char* build, std::string& out, const char* url,
                       bool noCal);
  // builds is cleared first; one "build;version" entry per line, the first of a build wins.
  static bool GetBuildList(uint32_t serial, std::map<std::string, std::string>& builds, const char* url);
  // fingerprint: four words. Line 2 (hexadecimal) into serial, line 3 (automatic base) into build; a missing
  // line leaves its output alone.
  static bool GetRecoveryInfo(const uint32_t* fingerprint, uint32_t& serial, uint32_t& build, const char* url);
  // True only for a line 2 of three dot-separated parts of at least two characters each.
  static bool GetDeviceJWT(uint32_t serial, std::string& token, const char* url);

  // Why the calling thread's last request failed, in words for the user ("Failed to connect to ...
  // (Connection refused)", "HTTP status 500", ...); empty after a request that succeeded. Each thread
  // has its own, so a request on a worker thread must hand it over itself.
  static std::string LastFailure();

  // Newest version first. Versions that are not three dotted numbers come after all valid ones; entries that
  // compare equal keep the map's order.
  static std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(
      const std::map<std::string, std::string>& builds);
  // The three parts of "a.b.c", or an empty vector for any other number of parts.
  static std::vector<std::string> SplitCorvantisVersion(const std::string& text);

  // Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (upper-case hex digits).
  static std::string PercentEncode(const std::string& text);
  // The body's lines: split at "\n", empty lines dropped, "\r" kept.
  static std::vector<std::string> SplitLines(const std::string& body);
};
