#include "app/SafeText.h"

#include <cstdint>
#include <cstdio>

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

// Code points that change how a terminal or an editor shows the text around them: the C1 controls (some
// terminals take U+009B as the start of a sequence) and the bidirectional formatting characters, which
// reorder what is shown after them (a name could display as something it is not).
bool Deceptive(uint32_t cp) {
  return cp <= 0x9F || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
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
      if (length == 0 || Deceptive(cp)) {
        // A stray byte, a C1 control or a bidirectional override: every byte of it escaped.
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

std::string JsonSafe(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    const uint8_t c = static_cast<uint8_t>(json[i]);
    uint32_t cp = 0;
    const size_t length = c < 0x80 ? 0 : Utf8Sequence(json, i, cp);
    if (length != 0 && Deceptive(cp)) {
      char escape[7];
      snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
      out += escape;
      i += length;
    } else {
      const size_t take = length == 0 ? 1 : length;
      out.append(json.substr(i, take));
      i += take;
    }
  }
  return out;
}
