// The update server's reply bodies, parsed apart from the HTTP request that fetched them: one
// function per operation of UpdateServerRequest, which calls them once the reply's status was 200.
//
// Reply grammar: the body is split at "\n" with empty lines dropped ("\r" stays part of its line);
// the first line must begin with "ok". Every parser returns false when it does not, and then leaves
// its outputs as they were (GetBuild and GetBuildList clear theirs first, whatever the body).
// The bodies are the server's bytes: nothing here reads past them or trusts their lengths.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ServerReplies {

// The body's lines: split at "\n", empty lines dropped, "\r" kept.
std::vector<std::string> SplitLines(const std::string& body);
// Whether the body's first line begins with "ok" (case-sensitive; an empty body has no first line).
bool BeginsWithOk(const std::string& body);

bool Ping(const std::string& body);
// Line 2 into build, line 3 (cut at "\r") into firmware; a missing line leaves its output alone.
bool QueryBuild(const std::string& body, std::string& build, std::string& firmware);
// out is cleared first and then holds line 2, the BIRD file as base64 text.
bool GetBuild(const std::string& body, std::string& out);
// builds is cleared first; one "build;version" entry per further line, the first of a build wins.
bool GetBuildList(const std::string& body, std::map<std::string, std::string>& builds);
// Line 2 (hexadecimal) into serial, line 3 (automatic base) into build; a missing line leaves its
// output alone. A number that does not fit 32 bits reads as 0.
bool GetRecoveryInfo(const std::string& body, uint32_t& serial, uint32_t& build);
// True only for a line 2 of three dot-separated parts of at least two characters each; token is
// changed only then.
bool GetDeviceJWT(const std::string& body, std::string& token);

}  // namespace ServerReplies
