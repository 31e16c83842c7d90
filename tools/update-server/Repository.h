// The firmware repository that the reference update server serves, and its answers to the query API.
// The layout is described in README.md beside this file. Files are read afresh for every request, so the
// repository can be edited while the server runs.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace updateserver {

// One answer before it is put on the wire: an HTTP status and the body's lines (joined with "\n", with a
// final "\n"). isBird marks the base64 line of a BIRD reply (line 2), which one fault switch damages.
struct Reply {
  int status = 200;
  std::vector<std::string> lines;
  bool isBird = false;
};

class Repository {
 public:
  explicit Repository(std::string root);

  // The reply to one /cgi/u request, from its decoded query parameters. truncateBird, when given, cuts
  // the file of a BIRD reply to that many bytes before it is encoded (a fault for testing clients).
  Reply Answer(const std::map<std::string, std::string>& parameters,
               std::optional<size_t> truncateBird = std::nullopt) const;

 private:
  Reply _ping() const;
  Reply _query_build(const std::string& serial) const;
  Reply _bird(const std::string& serial, const std::string& build, const std::string& firmware, bool noCal,
              std::optional<size_t> truncate) const;
  Reply _builds(const std::string& serial) const;
  Reply _fix(const std::string& fingerprint) const;
  Reply _token(const std::string& serial) const;

  std::string root_;
};

// Base64 of RFC 4648 with "=" padding and no line breaks (kept apart from the client's own decoder so that
// the two check each other).
std::string Base64Encode(const std::string& bytes);

}  // namespace updateserver
