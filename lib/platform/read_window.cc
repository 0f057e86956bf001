#include "platform/read_window.h"

#include <algorithm>
#include <cstring>

#include "platform/env.h"

namespace brevel::platform {

int64_t ReadWindow::Seek(int64_t offset) {
  if (offset < 0) return GetEnv()->Seek(fd_, offset, Whence::kSet);
  position_ = offset;
  return offset;
}

int64_t ReadWindow::Read(void* buffer, size_t count) {
  const int64_t window_end = window_start_ + static_cast<int64_t>(window_.size());
  const bool inside = position_ >= window_start_ && position_ + static_cast<int64_t>(count) <= window_end;
  if (!inside) {
    Env* env = GetEnv();
    if (count > size_) {
      // Larger than the window: read straight into the caller's buffer.
      const int64_t got = env->ReadAt(fd_, position_, buffer, count);
      if (got > 0) position_ += got;
      return got;
    }
    const size_t refill = RefillSize(window_start_, window_.size(), position_, count, size_);
    window_.resize(refill);
    const int64_t got = env->ReadAt(fd_, position_, window_.data(), refill);
    if (got < 0) {
      window_.clear();
      return -1;
    }
    window_.resize(static_cast<size_t>(got));
    window_start_ = position_;
  }
  // At the end of the file the window holds fewer bytes than asked for.
  const int64_t offset = position_ - window_start_;
  const size_t available = window_.size() - static_cast<size_t>(std::min<int64_t>(offset, static_cast<int64_t>(window_.size())));
  const size_t n = count < available ? count : available;
  if (n > 0) std::memcpy(buffer, window_.data() + offset, n);
  position_ += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

}  // namespace brevel::platform
