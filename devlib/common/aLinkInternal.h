// Engine-private helpers shared between the link engine's source files.
#pragma once

#include "devlib/common/aLink.h"

// The packet log's enabled flag; the caller holds the link's packet log mutex.
bool aPacketLog_IsEnabled(const aPacketLog* log);
void aPacketLog_SetEnabled(aPacketLog* log, bool enabled);
