/*
 * Converts between bytes and base64 text, and each call returns a malloc'd, 0-terminated buffer
 * with its length. Decoding checks the length and padding first and sizes its output from them. It
 * then folds each quartet of six-bit values into a 24-bit group and takes the group's bytes off
 * the top. Encoding runs the same way in reverse, three bytes at a time, and pads a short last
 * group with "=".
 */
#include "server/base64.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Indexed by a six-bit value from 0 to 63; _sextet maps each of these characters back to its
// index.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of one alphabet character, -1 for anything else ("=" included).
int _sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

extern "C" unsigned char* base64_decode(const char* text, size_t length, size_t* outLength) {
  if (outLength != nullptr) *outLength = 0;
  // A length of at least 4 also keeps text[length - 2] in range below.
  if (text == nullptr || outLength == nullptr || length == 0 || length % 4 != 0) return nullptr;

  // Padding may only close the text: "x=" or "==" in the last quartet, never "=x".
  size_t padding = 0;
  if (text[length - 1] == '=') {
    padding = text[length - 2] == '=' ? 2 : 1;
  }
  // Example: 8 characters ending in "==" give 8 / 4 * 3 - 2 = 4 bytes; the extra byte allocated
  // holds the terminator.
  const size_t count = length / 4 * 3 - padding;
  unsigned char* out = static_cast<unsigned char*>(malloc(count + 1));
  if (out == nullptr) return nullptr;

  size_t written = 0;
  for (size_t i = 0; i < length; i += 4) {
    const bool last = i + 4 == length;
    const size_t dataChars = last ? 4 - padding : 4;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < dataChars) {
        v = _sextet(static_cast<unsigned char>(text[i + k]));
        if (v < 0) {
          free(out);
          return nullptr;
        }
      }
      // Padding places add zero bits, so the group is always 24 bits wide and byte k sits at bit
      // 16 - 8k.
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    const size_t bytes = dataChars - 1;  // 4 characters carry 3 bytes, 3 carry 2, 2 carry 1
    for (size_t k = 0; k < bytes; ++k) out[written++] = static_cast<unsigned char>(group >> (16 - 8 * k));
  }
  out[written] = 0;
  *outLength = written;
  return out;
}

extern "C" char* base64_encode(const unsigned char* bytes, size_t length, size_t* outLength) {
  if (outLength != nullptr) *outLength = 0;
  if (outLength == nullptr || (bytes == nullptr && length != 0)) return nullptr;
  const size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
  // Keeps groups * 4 + 1 from wrapping around in the malloc size.
  if (groups > (SIZE_MAX - 1) / 4) return nullptr;
  const size_t count = groups * 4;
  char* out = static_cast<char*>(malloc(count + 1));
  if (out == nullptr) return nullptr;

  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    const size_t left = length - i;
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (left > 2) group |= bytes[i + 2];
    out[o++] = kAlphabet[(group >> 18) & 0x3F];
    out[o++] = kAlphabet[(group >> 12) & 0x3F];
    // Example: 4 bytes make two groups; the second has left == 1, so it ends in "==", for 8
    // characters in all.
    out[o++] = left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out[o++] = left > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  out[o] = 0;
  *outLength = o;
  return out;
}
