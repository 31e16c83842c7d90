// Waiting for a newly connected link to run: what each engine status means for a connect.
#pragma once

#include <cstdint>

#include "devlib/common/aError.h"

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

}  // namespace Halvorix::Corvantis
