#include "platform/read_ahead_env.h"

#include <algorithm>
#include <cstring>

#include "platform/read_window.h"

namespace brevel::platform {

void ReadAheadEnv::Watch(int fd) {
  fd_ = fd;
  Forget();
}

int ReadAheadEnv::Close(int fd) {
  if (Watched(fd)) {
    fd_ = -1;
    Forget();
  }
  return target()->Close(fd);
}

int64_t ReadAheadEnv::ReadAt(int fd, int64_t offset, void* buffer, size_t count) {
  if (!Watched(fd) || offset < 0 || count > size_) return target()->ReadAt(fd, offset, buffer, count);
  const int64_t window_end = window_start_ + static_cast<int64_t>(window_.size());
  // A window that ended short of the piece (the end of the file then) is
  // read again: the file may have grown.
  if (offset < window_start_ || offset + static_cast<int64_t>(count) > window_end) {
    const size_t refill = RefillSize(window_start_, window_.size(), offset, count, size_);
    window_.resize(refill);
    const int64_t got = target()->ReadAt(fd, offset, window_.data(), refill);
    if (got < 0) {
      Forget();
      return -1;
    }
    window_.resize(static_cast<size_t>(got));
    window_start_ = offset;
  }
  const int64_t available = window_start_ + static_cast<int64_t>(window_.size()) - offset;
  const size_t n = static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(available, static_cast<int64_t>(count))));
  if (n > 0) std::memcpy(buffer, window_.data() + (offset - window_start_), n);
  return static_cast<int64_t>(n);
}

int64_t ReadAheadEnv::WriteAt(int fd, int64_t offset, const void* buffer, size_t count) {
  if (Watched(fd)) Forget();
  return target()->WriteAt(fd, offset, buffer, count);
}

int64_t ReadAheadEnv::Write(int fd, const void* buffer, size_t count) {
  if (Watched(fd)) Forget();
  return target()->Write(fd, buffer, count);
}

bool ReadAheadEnv::SetLength(int fd, int64_t length) {
  if (Watched(fd)) Forget();
  return target()->SetLength(fd, length);
}

}  // namespace brevel::platform
