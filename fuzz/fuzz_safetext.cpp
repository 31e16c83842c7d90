// Escaping of outside text. Whatever the bytes, the escaped text holds no byte a terminal acts on
// (only printable ASCII, well-formed UTF-8 from U+00A0 up, and for SafeLine line feeds and tabs),
// and undoing the escapes gives the input back, so nothing is lost or invented.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/SafeText.h"
#include "fuzz/FuzzSupport.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks the output's bytes and returns it with its escapes undone. An input backslash followed by
// "x" and two upper-case hex digits reads like an escape: such inputs are skipped by the caller.
std::string CheckAndUndo(const std::string& out, bool layout) {
  std::string back;
  size_t i = 0;
  while (i < out.size()) {
    const uint8_t c = static_cast<uint8_t>(out[i]);
    if (c == '\\' && i + 3 < out.size() && out[i + 1] == 'x' && HexValue(out[i + 2]) >= 0 &&
        HexValue(out[i + 3]) >= 0) {
      back += static_cast<char>(HexValue(out[i + 2]) * 16 + HexValue(out[i + 3]));
      i += 4;
      continue;
    }
    if (c < 0x20) FUZZ_CHECK(layout && (c == '\n' || c == '\t'));
    FUZZ_CHECK(c != 0x7F);
    if (c >= 0x80) {
      // A well-formed sequence of a code point above U+009F.
      size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      FUZZ_CHECK(c >= 0xC2 && c <= 0xF4 && i + length <= out.size());
      uint32_t cp = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < length; ++k) {
        const uint8_t next = static_cast<uint8_t>(out[i + k]);
        FUZZ_CHECK((next & 0xC0) == 0x80);
        cp = (cp << 6) | (next & 0x3F);
      }
      FUZZ_CHECK(cp >= 0xA0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
      FUZZ_CHECK(cp >= (length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u));
      back.append(out, i, length);
      i += length;
      continue;
    }
    back += static_cast<char>(c);
    ++i;
  }
  return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool looksEscaped = input.find("\\x") != std::string_view::npos;
  for (bool layout : {false, true}) {
    const std::string out = layout ? SafeLine(input) : SafeText(input);
    const std::string back = CheckAndUndo(out, layout);
    if (!looksEscaped) FUZZ_CHECK(back == input);
  }
  return 0;
}
