// Rules of connecting a Link: waiting for a new link to run, and when a discovery that failed is
// tried again over the other transport.
#pragma once

#include <cstdint>

#include "devlib/common/aError.h"
#include "devlib/common/aLinkTarget.h"

namespace Halvorix::Corvantis {

enum class LinkWaitAction {
  Ready,          // running: connected at once
  AwaitSync,      // synchronising: wait for the synchronisation to complete
  AwaitStart,     // stopped or starting: wait for the link's start (or the reset under way) to finish
  Busy,           // stopping: aErrBusy at once
  Failed,         // no stream, a stream error or a failed queue: aErrConnection at once
  UnknownStatus,  // a value the engine never sets: aErrDuplicate at once
};

LinkWaitAction linkWaitAction(uint32_t status);

// Waits for the link to run and maps its status to a connect result. The engine offers no signal
// for a status change, so the waits are its own bounded ones: a synchronisation under way is
// awaited with aLink_Sync (at most 2 s), a start or reset under way with aLink_Start, which waits
// for it on the link's control lock and comes back at once for a running link (a stopped link is
// started: it has a user now). With waits false nothing is awaited. aErrNone when the link runs
// afterwards, else aErrConnection; aErrBusy and aErrDuplicate as linkWaitAction says.
aErr waitForLink(uint32_t number, bool waits);

// The transport of the second attempt after a discover-and-connect over type ended with result, or
// INVALID for none. A USB or VELNET attempt that found nothing (aErrNotFound), could not make its
// link (aErrConnection) or met an uninitialised link (aErrInitialization) is tried once over the
// other of the two when the configuration's fallback is set. TCPIP and SERIAL are never repeated.
linkType fallbackType(aErr result, linkType type, const VelnetConfig& config);

}  // namespace Halvorix::Corvantis
