// Reads of one open file through views of it (Env::MapForReading) instead
// of a system call each: the file's first bytes (its header, read before
// every operation) stay in view, and a window of a few megabytes moves to
// wherever the reads go.  A view is the file's cached pages themselves, so
// every read is as current as a read(2) made at that moment: writes by
// other programs, also in place, show at once.  Memory stays bounded: at
// most the first page and one window are mapped at any time.
//
// Reads that a view cannot serve are left to the caller (Read answers
// false), which reads them with ReadAt: when the Env in force makes no
// views (an Env that injects faults or buffers writes), when the bytes
// reach past the end of the file, or when they are more than a window
// holds.  The views belong to the Env that made them: when another Env is
// put in force they are given back to the one that made them, which must
// therefore still exist.
#ifndef BREVEL_PLATFORM_FILE_VIEW_H_
#define BREVEL_PLATFORM_FILE_VIEW_H_

#include <cstddef>
#include <cstdint>

#include "platform/env.h"

namespace brevel::platform {

class FileView {
 public:
  static constexpr size_t kDefaultWindow = 4u << 20;
  // The bytes from the start of the file kept in view.
  static constexpr size_t kHeadBytes = 4096;

  explicit FileView(size_t window = kDefaultWindow) : window_size_(window) {}
  ~FileView() { Release(); }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  // Copies `count` bytes of the file open as `fd`, from `offset`, to
  // `buffer` and answers true; false when a view cannot serve them (then
  // the buffer is untouched).
  bool Read(int fd, int64_t offset, void* buffer, size_t count);
  // Gives every view back (the file is about to close); the next Read
  // tries to make views again.
  void Release();
  // Bytes in view now.
  size_t mapped_bytes() const { return head_.length + window_.length; }

 private:
  struct View {
    const uint8_t* bytes = nullptr;
    int64_t start = 0;
    size_t length = 0;

    bool Holds(int64_t offset, size_t count) const {
      return bytes != nullptr && offset >= start &&
             static_cast<uint64_t>(offset - start) + count <= length;
    }
  };

  // Makes `view` show `length` bytes from `start` (the old view goes);
  // false when the Env made none.
  bool Remap(View* view, int64_t start, size_t length, bool ahead);
  void Unmap(View* view);
  void UnmapAll();
  // Views the bytes asked for; false when they cannot be.
  bool Bring(int64_t offset, size_t count);

  size_t window_size_;
  int fd_ = -1;
  Env* env_ = nullptr;    // the Env that made the views
  bool refused_ = false;  // env_ makes no views of this file
  View head_;
  View window_;
};

}  // namespace brevel::platform

#endif  // BREVEL_PLATFORM_FILE_VIEW_H_
