// base64 both ways. The input as bytes must come back whole from encode then decode; the input as
// text must be accepted exactly when it is well-formed base64, and then decode to the count the
// format gives and encode back to the same text (up to the unused bits before the padding).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "server/base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  const char* at = c != 0 ? strchr(kAlphabet, c) : nullptr;
  return at == nullptr ? -1 : static_cast<int>(at - kAlphabet);
}

// Well-formed: a non-empty multiple of 4 characters of the alphabet, with "=" only as the last
// character or the last two.
size_t Padding(const char* text, size_t length, bool* valid) {
  *valid = false;
  if (length == 0 || length % 4 != 0) return 0;
  size_t padding = text[length - 1] == '=' ? (text[length - 2] == '=' ? 2 : 1) : 0;
  for (size_t i = 0; i < length - padding; ++i) {
    if (Sextet(text[i]) < 0) return 0;
  }
  *valid = true;
  return padding;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes -> text -> bytes.
  size_t textLength = 0;
  char* text = base64_encode(data, size, &textLength);
  FUZZ_CHECK(text != nullptr);
  FUZZ_CHECK(textLength == (size + 2) / 3 * 4 && strlen(text) == textLength);
  bool valid = false;
  const size_t padding = Padding(text, textLength, &valid);
  FUZZ_CHECK(size == 0 || (valid && padding == (3 - size % 3) % 3));
  size_t back = 0;
  unsigned char* bytes = base64_decode(text, textLength, &back);
  if (size == 0) {
    FUZZ_CHECK(bytes == nullptr && back == 0);
  } else {
    FUZZ_CHECK(bytes != nullptr && back == size && memcmp(bytes, data, size) == 0 && bytes[size] == 0);
  }
  free(bytes);
  free(text);

  // Text -> bytes -> text.
  const char* input = reinterpret_cast<const char*>(data);
  const size_t inputPadding = Padding(input, size, &valid);
  size_t count = 12345;
  unsigned char* decoded = base64_decode(input, size, &count);
  FUZZ_CHECK((decoded != nullptr) == valid);
  if (decoded == nullptr) {
    FUZZ_CHECK(count == 0);
    return 0;
  }
  FUZZ_CHECK(count == size / 4 * 3 - inputPadding && decoded[count] == 0);
  size_t againLength = 0;
  char* again = base64_encode(decoded, count, &againLength);
  FUZZ_CHECK(again != nullptr && againLength == size);
  const size_t last = size - inputPadding - 1;  // the character whose low bits may be unused
  for (size_t i = 0; i < size; ++i) {
    if (i == last && inputPadding > 0) {
      const int mask = inputPadding == 1 ? 0x3C : 0x30;
      FUZZ_CHECK(Sextet(again[i]) == (Sextet(input[i]) & mask));
    } else {
      FUZZ_CHECK(again[i] == input[i]);
    }
  }
  free(again);
  free(decoded);
  return 0;
}
