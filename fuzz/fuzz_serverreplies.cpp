// The update server's reply bodies through every operation's parser, with what each must keep:
// all of them agree on the "ok" test, outputs change only as the grammar allows, and nothing a
// parser hands back holds a line break it should have cut.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "server/ServerReplies.h"

namespace {

constexpr char kUnset[] = "\x01unset";
constexpr uint32_t kUnsetNumber = 0xA5A5A5A5;

bool Holds(const std::string& text, const char* characters) {
  return text.find_first_of(characters) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzLogToNowhere();
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = ServerReplies::SplitLines(body);
  for (const std::string& line : lines) FUZZ_CHECK(!line.empty() && !Holds(line, "\n"));
  const bool ok = ServerReplies::BeginsWithOk(body);
  FUZZ_CHECK(ok == (!lines.empty() && lines[0].compare(0, 2, "ok") == 0));
  FUZZ_CHECK(ServerReplies::Ping(body) == ok);

  std::string build = kUnset;
  std::string firmware = kUnset;
  FUZZ_CHECK(ServerReplies::QueryBuild(body, build, firmware) == ok);
  FUZZ_CHECK(build == (ok && lines.size() > 1 ? lines[1] : kUnset));
  FUZZ_CHECK(firmware == (ok && lines.size() > 2 ? lines[2].substr(0, lines[2].find('\r')) : kUnset));
  FUZZ_CHECK(!Holds(firmware, "\r\n"));

  std::string bird = kUnset;
  FUZZ_CHECK(ServerReplies::GetBuild(body, bird) == ok);
  FUZZ_CHECK(bird == (ok && lines.size() > 1 ? lines[1] : std::string()));

  std::map<std::string, std::string> builds = {{kUnset, kUnset}};
  FUZZ_CHECK(ServerReplies::GetBuildList(body, builds) == ok);
  FUZZ_CHECK(builds.size() <= (ok ? lines.size() - 1 : 0));
  for (const auto& [key, version] : builds) {
    FUZZ_CHECK(!Holds(key, ";\r\n") && !Holds(version, ";\r\n"));
  }

  uint32_t serial = kUnsetNumber;
  uint32_t number = kUnsetNumber;
  FUZZ_CHECK(ServerReplies::GetRecoveryInfo(body, serial, number) == ok);
  if (!ok || lines.size() < 2) FUZZ_CHECK(serial == kUnsetNumber);
  if (!ok || lines.size() < 3) FUZZ_CHECK(number == kUnsetNumber);

  std::string token = kUnset;
  const bool tokenOk = ServerReplies::GetDeviceJWT(body, token);
  FUZZ_CHECK(!tokenOk || ok);
  if (tokenOk) {
    // header.payload.signature, each part at least two characters, the signature cut at "\r".
    const size_t dot1 = token.find('.');
    const size_t dot2 = token.find('.', dot1 + 1);
    FUZZ_CHECK(dot1 != std::string::npos && dot2 != std::string::npos);
    FUZZ_CHECK(dot1 >= 2 && dot2 - dot1 - 1 >= 2 && token.size() - dot2 - 1 >= 2);
    FUZZ_CHECK(!Holds(token, "\n") && !Holds(token.substr(dot2), "\r"));
    FUZZ_CHECK(lines[1].compare(0, dot2 + 1, token, 0, dot2 + 1) == 0);
  } else {
    FUZZ_CHECK(token == kUnset);
  }
  return 0;
}
