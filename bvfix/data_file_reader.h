// Reading the damaged data file: positioned reads, and the search for the
// frame id in stretches of the scan buffer.  The file's own chains are never
// followed; every byte is looked at.
#ifndef BREVEL_BVFIX_DATA_FILE_READER_H_
#define BREVEL_BVFIX_DATA_FILE_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace brevel::bvfix {

// A file of the platform layer, closed when the object goes away.
class ScopedFile {
 public:
  ScopedFile() = default;
  explicit ScopedFile(int fd) : fd_(fd) {}
  ~ScopedFile() { Close(); }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;

  static ScopedFile Open(const std::string& path, const platform::OpenOptions& options) {
    return ScopedFile(platform::GetEnv()->Open(path, options));
  }
  ScopedFile(ScopedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ScopedFile& operator=(ScopedFile&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) platform::GetEnv()->Close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Open options for a file this program must have to itself, denied to
// every other open: for reading, or for reading and writing.
platform::OpenOptions ExclusiveRead();
platform::OpenOptions ExclusiveReadWrite();

// Reads up to `count` bytes at `offset`; returns how many arrived (0 on a
// failed seek or read).
size_t ReadAt(int fd, int64_t offset, void* buffer, size_t count);

// Index records read or written per piece: 65532 bytes.
constexpr uint32_t kIndexRecordsPerPiece = 5461;

// Reads the first `records` records of the index file `fd` piece by piece
// (the index is never held whole) and gives each piece to `take`: its
// bytes and its number of records.  False when a read comes back short or
// `take` says stop, and (with *no_memory set) when there is no memory for
// a piece.
bool ReadIndexPieces(int fd, uint64_t records, bool* no_memory,
                     const std::function<bool(const uint8_t*, uint32_t)>& take);

// Reads a NUL-terminated string of at most `limit` bytes starting at
// `offset`, a stretch at a time, so that a long string costs only its own
// length in memory.  `out` gets the string with its NUL when one lies within
// the limit and the file, else every byte up to the limit or the end of the
// file.  False when memory runs out.
bool ReadBoundedString(int fd, int64_t offset, uint64_t limit, std::vector<uint8_t>* out);

// Finds FRAME_ID (bytes 42 56 AE AF) in the file, reading it in stretches
// of the buffer's size.  Each stretch after the first starts 27 bytes
// before the end of the previous one, so a pattern or a FrameHeader that
// straddles two stretches is read whole; a position is never searched twice.
// What is found does not depend on the size of the stretches, only the
// number of reads does: each read costs a system call.
class FrameIdSearch {
 public:
  // The program's scan buffer: a few hundred reads for a data file of a
  // hundred megabytes, and nearly every message body served from it.
  static constexpr size_t kBufferSize = 256u << 10;
  // The smallest buffer that holds a FrameHeader and the 27 bytes a
  // stretch steps back.
  static constexpr size_t kSmallestBuffer = 64;
  static constexpr size_t kStepBack = 27;

  // `buffer` is the scan buffer of `size` bytes (at least kSmallestBuffer),
  // owned by the caller.
  FrameIdSearch(int fd, uint8_t* buffer, size_t size) : fd_(fd), buffer_(buffer), size_(size) {}

  size_t size() const { return size_; }
  // The offset of the first frame id at or after `from`, or -1 when the
  // rest of the file holds none (or cannot be read: then read_failed()).
  int64_t FindFrom(int64_t from);
  // The `count` bytes of the file at `offset`, straight from the buffer,
  // which is refilled from `offset` when they are not all in it.  Null when
  // `count` exceeds the buffer or the file does not hold them all (a failed
  // read then sets read_failed()).  The pointer stays good until the next
  // call of FindFrom or Bytes.
  const uint8_t* Bytes(int64_t offset, size_t count);
  // A read brought fewer bytes than the file holds there: the scan would
  // miss the rest of the file, so it must not pass for the end of it.
  bool read_failed() const { return read_failed_; }

 private:
  bool Fill(int64_t offset);

  int fd_;
  uint8_t* buffer_;
  size_t size_;
  int64_t file_size_ = -1;  // taken at the first fill
  bool read_failed_ = false;
  int64_t start_ = 0;  // file offset of buffer_[0]
  size_t count_ = 0;   // bytes of file data in the buffer
};

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_DATA_FILE_READER_H_
