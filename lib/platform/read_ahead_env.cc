/*
 * Serves reads of one watched descriptor from a ReadWindow over the target Env, and passes other
 * calls on.
 */
#include "platform/read_ahead_env.h"

namespace brevel::platform {

void ReadAheadEnv::Watch(int fd) {
  fd_ = fd;
  window_.emplace(fd, size_, target());
}

int ReadAheadEnv::Close(int fd) {
  if (Watched(fd)) {
    // Forgotten before the target closes it, since the system may give the same number to another
    // file.
    fd_ = -1;
    window_.reset();
  }
  return target()->Close(fd);
}

int64_t ReadAheadEnv::ReadAt(int fd, int64_t offset, void* buffer, size_t count) {
  if (!Watched(fd) || offset < 0) return target()->ReadAt(fd, offset, buffer, count);
  return window_->ReadAt(offset, buffer, count);
}

int64_t ReadAheadEnv::WriteAt(int fd, int64_t offset, const void* buffer, size_t count) {
  // Dropped even if the write then fails, as part of it may have landed.
  if (Watched(fd)) Forget();
  return target()->WriteAt(fd, offset, buffer, count);
}

int64_t ReadAheadEnv::Write(int fd, const void* buffer, size_t count) {
  if (Watched(fd)) Forget();
  return target()->Write(fd, buffer, count);
}

bool ReadAheadEnv::SetLength(int fd, int64_t length) {
  // Otherwise bytes past a shortened end could still be served.
  if (Watched(fd)) Forget();
  return target()->SetLength(fd, length);
}

}  // namespace brevel::platform
