// A read-only view of a file that is read in many small pieces at nearby
// positions (the headers along a chain, the records of an index): the
// pieces are served from one window of the file in memory, so that a walk
// costs a read per window instead of a seek and a read per piece.  The
// file position of `fd` is left unspecified (reads are made at an offset).
//
// Besides the window along the run of reads, two small pieces away from it
// are kept (the one used last is kept longest): a walk that goes back to
// one place again and again (the area's header before every message) and
// jumps out of the run and back (a message rewritten into a freed frame)
// loses neither its window nor that place for it.
//
// Seek and Read behave like the Env's on a file that nobody else changes
// while it is read: Seek to a position >= 0 succeeds and returns it, Read
// gives the bytes at the position (fewer at the end of the file) and moves
// it on, -1 when the file cannot be read.
#ifndef BREVEL_PLATFORM_READ_WINDOW_H_
#define BREVEL_PLATFORM_READ_WINDOW_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brevel::platform {

// How much a window refilled for a read of `count` bytes at `offset` should
// take.  A read that carries on from the window (or fills the first one),
// also past a long message it skips, takes a whole window of `window_size`
// bytes; a jump elsewhere (back, or far ahead: a message out of the file's
// order, and the way back) takes a small piece first, so that one short
// message away from the run does not cost a whole window of bytes read and
// thrown away.
constexpr size_t kJumpReadSize = 8 * 1024;
// True when a read at `offset` carries on from the window [window_start,
// window_start + window_length) (or fills the first one): it lies in the
// window or at most `window_size` bytes past its end.
inline bool CarriesOn(int64_t window_start, size_t window_length, int64_t offset, size_t window_size) {
  const int64_t window_end = window_start + static_cast<int64_t>(window_length);
  return window_length == 0 ||
         (offset >= window_start && offset <= window_end + static_cast<int64_t>(window_size));
}
inline size_t RefillSize(int64_t window_start, size_t window_length, int64_t offset, size_t count,
                         size_t window_size, size_t jump_size = kJumpReadSize) {
  const bool carries_on = CarriesOn(window_start, window_length, offset, window_size);
  const size_t size = carries_on ? window_size : std::min(window_size, jump_size);
  return std::max(size, count);
}

class Env;

class ReadWindow {
 public:
  static constexpr size_t kDefaultSize = 256u << 10;

  // Reads through `env`, or through the Env of the moment (GetEnv) when
  // none is given.
  explicit ReadWindow(int fd, size_t size = kDefaultSize, Env* env = nullptr) : fd_(fd), size_(size), env_(env) {}

  // A jump away from the run reads `size` bytes first instead of
  // kJumpReadSize: for a walk that takes only a header from each place it
  // jumps to.
  void SetJumpReadSize(size_t size) { jump_size_ = size; }

  // The new position, or -1 (a negative position fails in the Env).
  int64_t Seek(int64_t offset);
  int64_t Read(void* buffer, size_t count);
  // Up to `count` bytes at `offset` (fewer at the end of the file), or -1;
  // the position stays.  A window that ended short of the piece (the end
  // of the file then) is read again: the file may have grown.
  int64_t ReadAt(int64_t offset, void* buffer, size_t count);
  // The `count` bytes at `offset` (no more than the window's size) where
  // they lie in the window, read in as ReadAt reads them; nullptr when
  // fewer than `count` bytes are there (the end of the file), the offset is
  // negative or the file cannot be read.  The bytes stay valid until the
  // next call that reads.  For a caller that decodes records in place
  // instead of copying each out.
  const uint8_t* View(int64_t offset, size_t count) {
    const Piece* from = offset >= 0 && count <= size_ ? Find(offset, count) : nullptr;
    return from != nullptr && from->Holds(offset, count) ? from->bytes.data() + (offset - from->start) : nullptr;
  }
  // Drops the window's bytes: the file changed under them.
  void Forget() {
    run_.bytes.clear();
    for (Piece& piece : jumps_) piece.bytes.clear();
  }

 private:
  // Bytes of the file from `start` on.
  struct Piece {
    std::vector<uint8_t> bytes;
    int64_t start = 0;
    uint64_t used = 0;  // when it last served a read (jump pieces)

    bool Holds(int64_t offset, size_t count) const {
      return offset >= start && offset + static_cast<int64_t>(count) <= start + static_cast<int64_t>(bytes.size());
    }
  };

  Env* env() const;
  // Reads `size` bytes at `offset` into `piece`; false when the read failed.
  bool Fill(Piece* piece, int64_t offset, size_t size);
  // The piece that holds the bytes at `offset` on: the run when it holds
  // all `count` of them, else a piece that does or one refilled there;
  // nullptr when the read failed.
  Piece* Find(int64_t offset, size_t count) {
    if (!run_.Holds(offset, count)) return FindElsewhere(offset, count);
    run_.used = ++reads_;
    return &run_;
  }
  Piece* FindElsewhere(int64_t offset, size_t count);

  int fd_;
  size_t size_;
  Env* env_;
  Piece run_;        // the window along the run of reads
  Piece jumps_[2];   // small pieces read for jumps away from the run
  uint64_t reads_ = 0;
  int64_t position_ = 0;
  size_t jump_size_ = kJumpReadSize;
};

}  // namespace brevel::platform

#endif  // BREVEL_PLATFORM_READ_WINDOW_H_
