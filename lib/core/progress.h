// The programs' running counters ("Msg: 1234\r") are for the eyes of the
// sysop watching: the output is flushed a few times a second, not after
// every counter line, which would cost a write each on large areas.  What
// is printed does not change, only when it reaches the screen.
#ifndef BREVEL_CORE_PROGRESS_H_
#define BREVEL_CORE_PROGRESS_H_

#include <chrono>
#include <cstdio>
#include <cstring>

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

// Writes `value` in decimal and a carriage return just before `end`;
// returns where the line begins.  `end` has room for 22 characters.
inline char* FormatProgressValue(long value, char* end) {
  char* p = end;
  *--p = '\r';
  const bool negative = value < 0;
  unsigned long magnitude = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  return p;
}

// Prints `prefix`, `value` in decimal and a carriage return: what
// fprintf(out, "%s%ld\r", prefix, value) prints, without reading a format
// for each of a hundred thousand lines.
inline void PrintProgressCount(FILE* out, const char* prefix, long value) {
  char digits[24];
  const char* p = FormatProgressValue(value, digits + sizeof digits);
  if (prefix[0] != '\0') std::fputs(prefix, out);
  std::fwrite(p, 1, static_cast<size_t>(digits + sizeof digits - p), out);
}

// Counter lines of a loop that prints nothing else, such as a pass over a
// table in memory: the same lines as PrintProgressCount, gathered into a
// few writes instead of two calls each.  The rest goes out when the object
// ends.
class ProgressLines {
 public:
  ProgressLines(FILE* out, const char* prefix) : out_(out), prefix_(prefix), prefix_length_(std::strlen(prefix)) {}
  ~ProgressLines() { WriteLines(); }
  ProgressLines(const ProgressLines&) = delete;
  ProgressLines& operator=(const ProgressLines&) = delete;

  void Add(long value) {
    char digits[24];
    const char* p = FormatProgressValue(value, digits + sizeof digits);
    const size_t length = static_cast<size_t>(digits + sizeof digits - p);
    if (used_ + prefix_length_ + length > sizeof lines_) WriteLines();
    if (prefix_length_ + length > sizeof lines_) {  // a prefix longer than the buffer
      PrintProgressCount(out_, prefix_, value);
      return;
    }
    std::memcpy(lines_ + used_, prefix_, prefix_length_);
    std::memcpy(lines_ + used_ + prefix_length_, p, length);
    used_ += prefix_length_ + length;
  }

 private:
  void WriteLines() {
    if (used_ == 0) return;
    std::fwrite(lines_, 1, used_, out_);
    used_ = 0;
    FlushProgress(out_);
  }

  FILE* out_;
  const char* prefix_;
  size_t prefix_length_;
  char lines_[4096];
  size_t used_ = 0;
};

}  // namespace brevel

#endif  // BREVEL_CORE_PROGRESS_H_
