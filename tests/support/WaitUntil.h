// Polling with a deadline, for conditions that no event announces.
#pragma once

#include <chrono>
#include <thread>

namespace TalixTest {

// Calls check every step until it returns true or timeout has passed; returns the last
// result (check runs once more at the deadline, so a late success still counts).
template <typename Check>
bool WaitUntil(Check&& check, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace TalixTest
