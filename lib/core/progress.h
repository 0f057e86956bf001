// The programs' running counters ("Msg: 1234\r") are for the eyes of the
// sysop watching: the output is flushed a few times a second, not after
// every counter line, which would cost a write each on large areas.  What
// is printed does not change, only when it reaches the screen.
#ifndef BREVEL_CORE_PROGRESS_H_
#define BREVEL_CORE_PROGRESS_H_

#include <chrono>
#include <cstdio>

namespace brevel {

inline void FlushProgress(FILE* out) {
  using Clock = std::chrono::steady_clock;
  static Clock::time_point last_flush;
  const Clock::time_point now = Clock::now();
  if (now - last_flush >= std::chrono::milliseconds(100)) {
    std::fflush(out);
    last_flush = now;
  }
}

}  // namespace brevel

#endif  // BREVEL_CORE_PROGRESS_H_
