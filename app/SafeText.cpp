#include "app/SafeText.h"

#include <cstdint>

namespace {

// Length of the well-formed UTF-8 sequence at text[i] (2 to 4), or 0 when the bytes there are not
// one (overlong forms, surrogates and code points above U+10FFFF included). cp is its code point.
size_t Utf8Sequence(std::string_view text, size_t i, uint32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  size_t length;
  uint32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const uint8_t next = byte(i + k);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

void Escape(std::string& out, uint8_t byte) {
  static const char hex[] = "0123456789ABCDEF";
  out += "\\x";
  out += hex[byte >> 4];
  out += hex[byte & 0x0F];
}

std::string Clean(std::string_view text, bool keepLayout) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {
      if (keepLayout && (c == '\n' || c == '\t')) {
        out += static_cast<char>(c);
      } else {
        Escape(out, c);
      }
      ++i;
    } else {
      uint32_t cp = 0;
      const size_t length = Utf8Sequence(text, i, cp);
      if (length == 0 || cp <= 0x9F) {
        // A stray byte, or a C1 control (which some terminals take as the start of a sequence).
        for (size_t k = 0; k < (length == 0 ? 1 : length); ++k) Escape(out, static_cast<uint8_t>(text[i + k]));
        i += length == 0 ? 1 : length;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
    }
  }
  return out;
}

}  // namespace

std::string SafeText(std::string_view text) {
  return Clean(text, false);
}

std::string SafeLine(std::string_view text) {
  return Clean(text, true);
}
