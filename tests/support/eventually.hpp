// Waiting in a test for what another thread or process does: the condition is polled until
// it holds, up to a bound that only a fault reaches. A busy machine (a loaded CI runner, a
// sanitizer build) then makes a test slower, never red. Speed is measured in bench/.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ov::test {

inline constexpr std::chrono::milliseconds kGenerousWait{60'000};

// True as soon as `done()` holds, polled every `poll`; false when it still does not after
// `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kGenerousWait,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace ov::test
