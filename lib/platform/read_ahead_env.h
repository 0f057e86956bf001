// An Env that reads one file ahead: a read at an offset is served from a
// window of the file kept in memory, refilled with one large read when the
// bytes asked for are not in it.  For a program that reads many small
// pieces of a file in order while, by the rules of its use, nobody writes
// to it (BVREIDX walking the messages of an area).  Writes through this Env
// to the file drop the window; writes by others are not seen until the
// next refill.
#ifndef BREVEL_PLATFORM_READ_AHEAD_ENV_H_
#define BREVEL_PLATFORM_READ_AHEAD_ENV_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/env.h"
#include "platform/read_window.h"

namespace brevel::platform {

class ReadAheadEnv : public ForwardingEnv {
 public:
  static constexpr size_t kDefaultWindow = ReadWindow::kDefaultSize;

  explicit ReadAheadEnv(Env* target, size_t window = kDefaultWindow) : ForwardingEnv(target), size_(window) {}

  // Reads the file open as `fd` ahead from now on (one file at a time).
  void Watch(int fd);

  int Close(int fd) override;
  int64_t ReadAt(int fd, int64_t offset, void* buffer, size_t count) override;
  int64_t WriteAt(int fd, int64_t offset, const void* buffer, size_t count) override;
  int64_t Write(int fd, const void* buffer, size_t count) override;
  bool SetLength(int fd, int64_t length) override;

 private:
  bool Watched(int fd) const { return fd >= 0 && fd == fd_; }
  void Forget() {
    if (window_.has_value()) window_->Forget();
  }

  size_t size_;
  int fd_ = -1;
  std::optional<ReadWindow> window_;  // of the watched file, read through the target
};

}  // namespace brevel::platform

#endif  // BREVEL_PLATFORM_READ_AHEAD_ENV_H_
