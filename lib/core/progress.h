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
  // The clock itself is looked at for one counter line in sixteen: lines
  // come every few microseconds on a large area.
  static unsigned lines = 0;
  if (lines++ % 16 != 0) return;
  static Clock::time_point last_flush;
  const Clock::time_point now = Clock::now();
  if (now - last_flush >= std::chrono::milliseconds(100)) {
    std::fflush(out);
    last_flush = now;
  }
}

// Prints `prefix`, `value` in decimal and a carriage return: what
// fprintf(out, "%s%ld\r", prefix, value) prints, without reading a format
// for each of a hundred thousand lines.
inline void PrintProgressCount(FILE* out, const char* prefix, long value) {
  char digits[24];
  char* p = digits + sizeof digits;
  *--p = '\r';
  const bool negative = value < 0;
  unsigned long magnitude = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  std::fputs(prefix, out);
  std::fwrite(p, 1, static_cast<size_t>(digits + sizeof digits - p), out);
}

}  // namespace brevel

#endif  // BREVEL_CORE_PROGRESS_H_
