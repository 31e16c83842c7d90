// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for the BIRD files the update server sends.
// Buffers come from malloc; the caller frees them with free().
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Decodes length characters of text. Returns the bytes followed by one 0 byte, and their count in
// *outLength; null when the text is empty, its length is not a multiple of 4, it holds a character outside
// the alphabet, an "=" anywhere but the last two places (or a lone "=" before a data character), or memory
// runs out. *outLength is set to 0 on failure.
unsigned char* base64_decode(const char* text, size_t length, size_t* outLength);

// Encodes length bytes into a 0-terminated text of 4 * ceil(length / 3) characters, its length in
// *outLength; null when memory runs out or the size cannot be represented.
char* base64_encode(const unsigned char* bytes, size_t length, size_t* outLength);

#ifdef __cplusplus
}
#endif
