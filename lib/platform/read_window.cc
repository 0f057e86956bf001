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

bool ReadWindow::Fill(Piece* piece, int64_t offset, size_t size) {
  piece->bytes.resize(size);
  const int64_t got = env()->ReadAt(fd_, offset, piece->bytes.data(), size);
  if (got < 0) {
    Forget();
    return false;
  }
  piece->bytes.resize(static_cast<size_t>(got));
  piece->start = offset;
  return true;
}

ReadWindow::Piece* ReadWindow::FindElsewhere(int64_t offset, size_t count) {
  ++reads_;
  Piece* from = nullptr;
  for (Piece& piece : jumps_) {
    if (from == nullptr && piece.Holds(offset, count)) from = &piece;
  }
  if (from == nullptr) {
    // A read that carries on from the run, or from the piece of a jump
    // (the run has moved there), fills a whole window; any other a small
    // piece in place of the jump piece used longest ago, and the window
    // stays for the way back.
    bool runs_on = CarriesOn(run_.start, run_.bytes.size(), offset, size_);
    Piece* oldest = &jumps_[0];
    for (Piece& piece : jumps_) {
      if (!piece.bytes.empty() && CarriesOn(piece.start, piece.bytes.size(), offset, size_)) runs_on = true;
      if (piece.used < oldest->used) oldest = &piece;
    }
    Piece* into = runs_on ? &run_ : oldest;
    const size_t size =
        runs_on ? size_ : RefillSize(run_.start, run_.bytes.size(), offset, count, size_, jump_size_);
    if (!Fill(into, offset, size)) return nullptr;
    from = into;
  }
  from->used = reads_;
  return from;
}

int64_t ReadWindow::ReadAt(int64_t offset, void* buffer, size_t count) {
  // Larger than the window: read straight into the caller's buffer.
  if (count > size_) return env()->ReadAt(fd_, offset, buffer, count);
  const Piece* from = Find(offset, count);
  if (from == nullptr) return -1;
  const int64_t available = from->start + static_cast<int64_t>(from->bytes.size()) - offset;
  const size_t n = static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(available, static_cast<int64_t>(count))));
  if (n > 0) std::memcpy(buffer, from->bytes.data() + (offset - from->start), n);
  return static_cast<int64_t>(n);
}

}  // namespace brevel::platform
