/*
 * Threads share one atomic counter and each claims the next unclaimed index from it, so the work
 * spreads by demand rather than in fixed slices.
 */
#include "updater/SideBySide.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "app/Log.h"

void _run_side_by_side(size_t count, unsigned threads, const std::function<void(size_t index)>& work) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    for (size_t index = next.fetch_add(1); index < count; index = next.fetch_add(1)) work(index);
  };
  // At least one worker and never more than count: for example, 8 threads asked for 3 items starts
  // 3.
  const size_t wanted = std::clamp<size_t>(threads, 1, count);
  std::vector<std::thread> started;
  started.reserve(wanted);
  try {
    for (size_t i = 0; i < wanted; ++i) started.emplace_back(worker);
  } catch (const std::exception& e) {
    Log::log(DEBUG_Updater, "Started %zu of %zu threads: %s\n", started.size(), wanted, e.what());
    if (started.empty()) worker();
  }
  for (std::thread& thread : started) thread.join();
}
