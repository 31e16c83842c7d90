// Work on many independent items side by side, on a bounded number of threads.
#pragma once

#include <cstddef>
#include <functional>

// Calls work(index) once for every index from 0 to count - 1, on `threads` threads at most (at least
// one; never more than there are items), each taking the next index not yet taken, and returns when
// every call has returned. When fewer threads can be started, those started take over the rest (the
// calling thread, when none can). work must not throw; its calls for different indices run at the
// same time, and each must end within bounds of its own: nothing here gives up on a call.
void _run_side_by_side(size_t count, unsigned threads, const std::function<void(size_t index)>& work);
