#include "platform/read_window.h"

#include <algorithm>
#include <cstring>

#include "platform/env.h"

namespace brevel::platform {

Env* ReadWindow::env() const { return env_ != nullptr ? env_ : GetEnv(); }

int64_t ReadWindow::Seek(int64_t offset) {
  if (offset < 0) return env()->Seek(fd_, offset, Whence::kSet);
  position_ = offset;
  return offset;
}

int64_t ReadWindow::Read(void* buffer, size_t count) {
  const int64_t got = ReadAt(position_, buffer, count);
  if (got > 0) position_ += got;
  return got;
}

int64_t ReadWindow::ReadAt(int64_t offset, void* buffer, size_t count) {
  // Larger than the window: read straight into the caller's buffer.
  if (count > size_) return env()->ReadAt(fd_, offset, buffer, count);
  const int64_t window_end = window_start_ + static_cast<int64_t>(window_.size());
  if (offset < window_start_ || offset + static_cast<int64_t>(count) > window_end) {
    const size_t refill = RefillSize(window_start_, window_.size(), offset, count, size_);
    window_.resize(refill);
    const int64_t got = env()->ReadAt(fd_, offset, window_.data(), refill);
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

}  // namespace brevel::platform
