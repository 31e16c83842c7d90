// Engine-private helpers shared between the link engine's source files, and its test seam.
#pragma once

#include <stdint.h>

#include "devlib/common/aLink.h"

// The packet log's enabled flag; the caller holds the link's packet log mutex.
bool aPacketLog_IsEnabled(const aPacketLog* log);
void aPacketLog_SetEnabled(aPacketLog* log, bool enabled);

// Test seam. When a gate is set, each link thread calls it as it begins, before it reports itself
// ready (reading: true for the reading thread, false for the writing thread). A thread the gate
// refuses never gets ready: it waits until the start has given up and ended the link's threads,
// then ends. Null (the default) lets every thread through. Set it only while no link is starting.
typedef bool (*aLinkThreadGate)(uint32_t number, bool reading);
void aLink_SetThreadGate(aLinkThreadGate gate);
