/* Packed version words and the library's own version.
 *
 * Two packings share one 32-bit word:
 *   current: bits 31-24 the marker 0x2F, 23-16 major, 15-8 minor, 7-0 patch
 *   legacy:  bits 31-28 major, 27-24 minor, 23-0 patch
 * A word is legacy exactly when its top byte is below 0x2F (the legacy reading of 2.15). */
#ifndef DEVLIB_COMMON_AVERSION_H
#define DEVLIB_COMMON_AVERSION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);
bool aVersion_IsLegacyFormat(uint32_t word);
uint32_t aVersion_ParseMajor(uint32_t word);
uint32_t aVersion_ParseMinor(uint32_t word);
uint32_t aVersion_ParsePatch(uint32_t word);
/* Writes "major.minor.patch"; returns the formatted length as snprintf does. */
int aVersion_ParseString(uint32_t word, char* buffer, size_t size);

uint8_t aVersion_GetMajor(void);
uint8_t aVersion_GetMinor(void);
uint8_t aVersion_GetPatch(void);
/* "2.11.3"; the static buffer is built on the first call. */
const char* aVersion_GetString(void);

/* True when a is at least b, comparing major, minor, patch as unsigned bytes. */
bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch, uint8_t bMajor, uint8_t bMinor,
                               uint8_t bPatch);
/* True when this library's version is at least the given one. */
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);
bool aVersion_HasFeature(const char* name);
/* New heap text, one "name - description" line per feature; free with aVersion_DestroyFeatureList. */
char* aVersion_GetFeatureList(void);
void aVersion_DestroyFeatureList(char** list);

#ifdef __cplusplus
}
#endif

#endif
