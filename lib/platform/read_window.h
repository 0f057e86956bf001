// A read-only view of a file that is read in many small pieces at nearby
// positions (the headers along a chain, the records of an index): the
// pieces are served from one window of the file in memory, so that a walk
// costs a read per window instead of a seek and a read per piece.  The
// file position of `fd` is left unspecified (reads are made at an offset).
//
// Seek and Read behave like the Env's on a file that nobody else changes
// while it is read: Seek to a position >= 0 succeeds and returns it, Read
// gives the bytes at the position (fewer at the end of the file) and moves
// it on, -1 when the file cannot be read.
#ifndef BREVEL_PLATFORM_READ_WINDOW_H_
#define BREVEL_PLATFORM_READ_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brevel::platform {

class ReadWindow {
 public:
  static constexpr size_t kDefaultSize = 64u << 10;

  explicit ReadWindow(int fd, size_t size = kDefaultSize) : fd_(fd), size_(size) {}

  // The new position, or -1 (a negative position fails in the Env).
  int64_t Seek(int64_t offset);
  int64_t Read(void* buffer, size_t count);

 private:
  int fd_;
  size_t size_;
  std::vector<uint8_t> window_;  // the file's bytes from window_start_ on
  int64_t window_start_ = 0;
  int64_t position_ = 0;
};

}  // namespace brevel::platform

#endif  // BREVEL_PLATFORM_READ_WINDOW_H_
