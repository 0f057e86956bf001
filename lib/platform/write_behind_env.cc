#include "platform/write_behind_env.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

namespace brevel::platform {

void WriteBehindEnv::Bytes::Reallocate(size_t capacity) {
  LargeBytes grown(capacity);
  if (grown.data() == nullptr) throw std::bad_alloc();
  if (size_ != 0) std::memcpy(grown.data(), data_.data(), size_);
  data_ = std::move(grown);
}

void WriteBehindEnv::Bytes::Resize(size_t size, Bytes* spare, size_t run_capacity) {
  if (size > capacity()) {
    // Small extents (a header, a byte that extends the file) keep small
    // memory; one that grows large takes the memory of the last run
    // flushed, or room for all it will hold before it is flushed, instead
    // of doubling through every size.
    if (size > kSmallExtent && spare->capacity() >= size) {
      if (size_ != 0) std::memcpy(spare->data(), data(), size_);
      data_ = std::move(spare->data_);
      *spare = Bytes();
    } else {
      Reallocate(size > kSmallExtent ? std::max(size + size / 2, run_capacity)
                                     : std::max({size, capacity() * 2, size_t{256}}));
    }
  }
  size_ = size;
}

void WriteBehindEnv::Bytes::ResizeRun(size_t size, size_t run_capacity) {
  if (size > capacity()) Reallocate(std::max(size + size / 2, run_capacity));
  size_ = size;
}

void WriteBehindEnv::KeepSpare(Bytes bytes) {
  if (bytes.capacity() > spare_.capacity()) spare_ = std::move(bytes);
}

int WriteBehindEnv::Open(const std::string& path, const OpenOptions& options) {
  const int fd = target()->Open(path, options);
  if (fd >= 0 && !path_.empty() && path == path_) Watch(fd);
  return fd;
}

void WriteBehindEnv::Watch(int fd) {
  if (fd < 0 || fd_ >= 0) return;
  fd_ = fd;
  size_on_disk_ = std::max<int64_t>(target()->FileSize(fd), 0);
  if (write_out_on_ == WriteOutOn::kOwnThread) {
    writer_ = std::make_unique<BackgroundWriter>(target(), fd);
    if (follow_step_ > 0) writer_->FollowWithWriteBack(follow_step_);
  }
}

void WriteBehindEnv::FollowWithWriteBack(int64_t step) {
  follow_step_ = step;
  if (writer_ != nullptr) writer_->FollowWithWriteBack(step);
}

int WriteBehindEnv::Close(int fd) {
  if (!Watched(fd)) return target()->Close(fd);
  const bool flushed = Flush();
  writer_.reset();
  fd_ = -1;
  extents_.clear();
  last_extent_ = extents_.end();
  run_start_ = -1;
  run_ = Bytes();
  spare_ = Bytes();
  buffered_ = 0;
  const int closed = target()->Close(fd);
  return flushed ? closed : -1;
}

bool WriteBehindEnv::Flush() { return WriteOut(false) && Settle(); }

bool WriteBehindEnv::Settle() {
  // Without the thread a failed write-out kept its bytes: the file can
  // still be read.  With it they went with the failed write.
  if (writer_ == nullptr) return true;
  if (!writer_->Wait()) ok_ = false;
  return ok_;
}

WriteBehindEnv::Bytes WriteBehindEnv::RunMemory() {
  Bytes memory;
  if (writer_ != nullptr && spare_.capacity() < RunCapacity()) memory.Adopt(writer_->TakeWritten(RunCapacity()));
  if (memory.capacity() == 0) {
    memory = std::move(spare_);
    spare_ = Bytes();
  }
  memory.Clear();
  return memory;
}

bool WriteBehindEnv::WriteBytes(int64_t offset, Bytes* bytes, size_t count) {
  if (writer_ != nullptr) {
    // The writer thread owns the memory from here; after a failure of
    // its own it drops the piece, and the file is lost anyway.
    if (!writer_->Write(offset, bytes->Release(), count)) ok_ = false;
    return ok_;
  }
  if (target()->WriteAt(fd_, offset, bytes->data(), count) != static_cast<int64_t>(count)) {
    ok_ = false;  // the bytes stay buffered, so that nothing read later is made up
    return false;
  }
  return true;
}

bool WriteBehindEnv::WriteOut(bool for_room) {
  if (fd_ < 0) return ok_;
  if (writer_ != nullptr && writer_->failed()) ok_ = false;
  if (Lost()) return false;
  if (HasRun()) {
    const int64_t keep_from = for_room ? KeepFrom() : RunEnd();
    const bool keep = keep_from < RunEnd();
    if (!keep) FillHole();
    const size_t out = static_cast<size_t>(keep_from - run_start_);
    const size_t kept = run_.size() - out;
    // On the writer thread the memory goes with the bytes: the kept part
    // moves to new memory first.
    Bytes kept_memory;
    if (writer_ != nullptr && out > 0 && keep) {
      kept_memory = RunMemory();
      kept_memory.ResizeRun(kept, RunCapacity());
      std::memcpy(kept_memory.data(), run_.data() + out, kept);
    }
    if (out > 0 && !WriteBytes(run_start_, &run_, out)) return false;
    size_on_disk_ = std::max<int64_t>(size_on_disk_, keep_from);
    buffered_ -= out;
    if (keep) {
      if (writer_ != nullptr) {
        if (out > 0) run_ = std::move(kept_memory);
      } else {
        if (out > 0) std::memmove(run_.data(), run_.data() + out, kept);
        run_.ResizeRun(kept, 0);
      }
      run_start_ = keep_from;
    } else {
      run_start_ = -1;
      KeepSpare(std::move(run_));
      run_ = Bytes();
    }
  }
  // A few small extents (the header at offset 0, a link) stay too: each
  // would be a system call of its own.
  const size_t in_extents = buffered_ - (HasRun() ? run_.size() : 0);
  if (for_room && in_extents <= LargestKeptExtents()) return ok_;
  // From the last extent to the first, after the run at the end of the
  // file: a program killed in the middle of a write-out leaves a frame
  // that nothing points to yet, never a link or a header that points to
  // what is not written.
  while (!extents_.empty()) {
    auto last = std::prev(extents_.end());
    const size_t size = last->second.size();
    if (!WriteBytes(last->first, &last->second, size)) return false;
    size_on_disk_ = std::max<int64_t>(size_on_disk_, last->first + static_cast<int64_t>(size));
    buffered_ -= size;
    KeepSpare(std::move(last->second));
    extents_.erase(last);
    last_extent_ = extents_.end();
  }
  return ok_;
}

int64_t WriteBehindEnv::KeepFrom() const {
  // The frames begun last stay in the run, from where their holes began:
  // the writes that finish the last one, and the links that the next
  // frames put into the two last ones, go on into the run instead of
  // reading and writing the file a few bytes at a time.
  int64_t from = RunEnd();
  for (const int64_t origin : {hole_origin_, previous_origin_}) {
    if (origin <= run_start_ || origin >= from ||
        RunEnd() - origin > static_cast<int64_t>(LargestKeptFrames())) {
      break;
    }
    from = origin;
  }
  // An unfinished frame stays whatever its size.
  if (hole_start_ < hole_end_) from = std::min(from, hole_origin_);
  return from;
}

int64_t WriteBehindEnv::LogicalSize() const {
  int64_t size = size_on_disk_;
  if (!extents_.empty()) {
    const auto& last = *extents_.rbegin();
    size = std::max<int64_t>(size, last.first + static_cast<int64_t>(last.second.size()));
  }
  return HasRun() ? std::max(size, RunEnd()) : size;
}

void WriteBehindEnv::FillHole() {
  if (hole_start_ < hole_end_) {
    std::memset(run_.data() + (hole_start_ - run_start_), 0, static_cast<size_t>(hole_end_ - hole_start_));
  }
  hole_start_ = hole_end_ = 0;
}

void WriteBehindEnv::DemoteRun() {
  FillHole();
  extents_.emplace(run_start_, std::move(run_));
  run_ = Bytes();
  run_start_ = -1;
}

// The largest stretch past the end of the file that a write may leave
// unwritten in the run: a frame, which the library lengthens the file for
// before it writes the frame from its start.
constexpr int64_t kLargestHole = 4 << 20;

bool WriteBehindEnv::AddToRun(int64_t offset, const uint8_t* bytes, size_t count) {
  const int64_t end = offset + static_cast<int64_t>(count);
  if (HasRun() && offset >= run_start_ && offset <= RunEnd()) {
    // A run that grows must not reach an extent behind it; mostly every
    // extent lies before it.
    if (end > RunEnd() && !extents_.empty() && extents_.rbegin()->first > run_start_) {
      const auto after = extents_.upper_bound(run_start_);
      if (after != extents_.end() && after->first < end) return false;
    }
  } else {
    const int64_t logical = LogicalSize();
    if (!HasRun()) {
      // Only a write at or just past the end of the file starts a run.
      if (offset < logical || offset - logical > kLargestHole) return false;
      run_start_ = logical;
      run_ = RunMemory();
    } else if (offset < run_start_ || RunEnd() != logical || offset - logical > kLargestHole) {
      // Past the run only when the run ends the file, so that what lies
      // between is known to read as zeros.
      return false;
    }
  }
  const int64_t old_end = RunEnd();
  if (offset > old_end) {
    // A second hole: the first is filled with its zeros (a rare pattern).
    if (hole_start_ < hole_end_) FillHole();
    previous_origin_ = hole_origin_;
    hole_origin_ = hole_start_ = old_end;
    hole_end_ = offset;
  } else if (hole_start_ < hole_end_ && offset < hole_end_ && end > hole_start_) {
    // The write fills part of the hole: what is left of it must stay one
    // stretch, so a write in its middle fills the part behind it.
    if (offset <= hole_start_) {
      hole_start_ = std::min(end, hole_end_);
    } else {
      if (end < hole_end_) {
        std::memset(run_.data() + (end - run_start_), 0, static_cast<size_t>(hole_end_ - end));
      }
      hole_end_ = offset;
    }
    if (hole_start_ >= hole_end_) hole_start_ = hole_end_ = 0;
  }
  if (end > old_end) {
    run_.ResizeRun(static_cast<size_t>(end - run_start_), RunCapacity());
    buffered_ += static_cast<size_t>(end - old_end);
  }
  std::memcpy(run_.data() + (offset - run_start_), bytes, count);
  return true;
}

void WriteBehindEnv::Buffer(int64_t offset, const uint8_t* bytes, size_t count) {
  if (AddToRun(offset, bytes, count)) return;
  const int64_t end = offset + static_cast<int64_t>(count);
  // Most other writes go where the one before them went (the BaseHeader).
  if (last_extent_ != extents_.end() && offset >= last_extent_->first &&
      end <= last_extent_->first + static_cast<int64_t>(last_extent_->second.size())) {
    std::memcpy(last_extent_->second.data() + (offset - last_extent_->first), bytes, count);
    return;
  }
  if (HasRun() && offset < RunEnd() && end > run_start_) DemoteRun();
  // The extent to grow: the one that starts at or before `offset` and
  // reaches it, else a new one.
  auto base = extents_.upper_bound(offset);
  if (base != extents_.begin() &&
      std::prev(base)->first + static_cast<int64_t>(std::prev(base)->second.size()) >= offset) {
    --base;
  } else {
    base = extents_.emplace(offset, Bytes()).first;
  }
  const int64_t start = base->first;
  int64_t new_end = std::max<int64_t>(start + static_cast<int64_t>(base->second.size()), end);
  auto next = std::next(base);
  while (next != extents_.end() && next->first <= new_end) {
    new_end = std::max<int64_t>(new_end, next->first + static_cast<int64_t>(next->second.size()));
    ++next;
  }
  Bytes& joined = base->second;
  buffered_ -= joined.size();
  joined.Resize(static_cast<size_t>(new_end - start), &spare_, RunCapacity());
  // Extents swallowed by the growth keep their bytes where the new write
  // does not cover them.
  for (auto swallowed = std::next(base); swallowed != next;) {
    std::memcpy(joined.data() + (swallowed->first - start), swallowed->second.data(), swallowed->second.size());
    buffered_ -= swallowed->second.size();
    KeepSpare(std::move(swallowed->second));
    swallowed = extents_.erase(swallowed);
  }
  std::memcpy(joined.data() + (offset - start), bytes, count);
  buffered_ += joined.size();
  last_extent_ = base;
}

int64_t WriteBehindEnv::WriteAt(int fd, int64_t offset, const void* buffer, size_t count) {
  if (!Watched(fd)) return target()->WriteAt(fd, offset, buffer, count);
  if (Lost()) return -1;
  if (offset < 0) return target()->WriteAt(fd, offset, buffer, count);
  if (count == 0) return 0;
  Buffer(offset, static_cast<const uint8_t*>(buffer), count);
  if (buffered_ >= limit_ && !WriteOut(true)) return -1;
  return static_cast<int64_t>(count);
}

int64_t WriteBehindEnv::ReadAt(int fd, int64_t offset, void* buffer, size_t count) {
  if (!Watched(fd)) return target()->ReadAt(fd, offset, buffer, count);
  if (Lost()) return -1;
  if (offset < 0 || (extents_.empty() && !HasRun())) {
    if (!Settle()) return -1;
    return target()->ReadAt(fd, offset, buffer, count);
  }
  auto* out = static_cast<uint8_t*>(buffer);
  const int64_t end = offset + static_cast<int64_t>(count);
  if (HasRun() && offset >= run_start_ && end <= RunEnd()) {
    // Most reads (a header just written) lie in the run, which no extent
    // overlaps.
    std::memcpy(out, run_.data() + (offset - run_start_), count);
    ZeroHoleIn(offset, end, out);
    return static_cast<int64_t>(count);
  }
  const int64_t logical = LogicalSize();
  if (offset >= logical) return 0;
  const size_t wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), logical - offset));
  // What the disk holds, then zeros where nothing was ever written (a file
  // grown by a write past its end reads as zeros there), then the buffer.
  int64_t from_disk = 0;
  if (offset < size_on_disk_) {
    if (!Settle()) return -1;
    from_disk = target()->ReadAt(fd, offset, out, wanted);
    if (from_disk < 0) return -1;
  }
  if (static_cast<size_t>(from_disk) < wanted) std::memset(out + from_disk, 0, wanted - static_cast<size_t>(from_disk));
  const int64_t wanted_end = offset + static_cast<int64_t>(wanted);
  auto extent = extents_.upper_bound(offset);
  if (extent != extents_.begin()) --extent;
  for (; extent != extents_.end() && extent->first < wanted_end; ++extent) {
    const int64_t e_start = extent->first;
    const int64_t e_end = e_start + static_cast<int64_t>(extent->second.size());
    const int64_t lo = std::max(offset, e_start);
    const int64_t hi = std::min(wanted_end, e_end);
    if (lo < hi) std::memcpy(out + (lo - offset), extent->second.data() + (lo - e_start), static_cast<size_t>(hi - lo));
  }
  if (HasRun()) {
    const int64_t lo = std::max(offset, run_start_);
    const int64_t hi = std::min(wanted_end, RunEnd());
    if (lo < hi) std::memcpy(out + (lo - offset), run_.data() + (lo - run_start_), static_cast<size_t>(hi - lo));
    ZeroHoleIn(offset, wanted_end, out);
  }
  return static_cast<int64_t>(wanted);
}

void WriteBehindEnv::ZeroHoleIn(int64_t offset, int64_t end, uint8_t* out) const {
  const int64_t lo = std::max(offset, hole_start_);
  const int64_t hi = std::min(end, hole_end_);
  if (lo < hi) std::memset(out + (lo - offset), 0, static_cast<size_t>(hi - lo));
}

int64_t WriteBehindEnv::Read(int fd, void* buffer, size_t count) {
  if (Watched(fd) && !Flush()) return -1;
  return target()->Read(fd, buffer, count);
}

int64_t WriteBehindEnv::Write(int fd, const void* buffer, size_t count) {
  if (Watched(fd) && !Flush()) return -1;
  const int64_t written = target()->Write(fd, buffer, count);
  if (Watched(fd)) size_on_disk_ = std::max<int64_t>(target()->FileSize(fd), 0);
  return written;
}

int64_t WriteBehindEnv::Seek(int fd, int64_t offset, Whence whence) {
  if (Watched(fd) && !Flush()) return -1;
  return target()->Seek(fd, offset, whence);
}

int64_t WriteBehindEnv::FileSize(int fd) {
  if (Watched(fd) && !Flush()) return -1;
  return target()->FileSize(fd);
}

bool WriteBehindEnv::SetLength(int fd, int64_t length) {
  if (Watched(fd) && !Flush()) return false;
  const bool set = target()->SetLength(fd, length);
  if (Watched(fd) && set) size_on_disk_ = length;
  return set;
}

}  // namespace brevel::platform
