/* Device model numbers and their display names. */
#ifndef DEVLIB_COMMON_ADEFS_H
#define DEVLIB_COMMON_ADEFS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The product name of a model, "Unknown" for unlisted numbers. Names are at most 12 characters and
 * none is a leading part of another (model checks compare by prefix). */
const char* aDefs_GetModelName(uint32_t model);

#ifdef __cplusplus
}
#endif

#endif
