// An Env that keeps the writes to one file in memory and writes them out in
// large pieces, for a program that builds a file nobody else opens until it
// is done (BVFIX's repair area): thousands of small writes at nearby
// offsets (frame headers, links, message bodies, the header at offset 0)
// become a few large ones.
//
// Most writes go to the end of the file: they are kept in one run, filled
// by a copy each, without a search or a join.  A write just past the end
// of the file (a byte that lengthens it for the frame about to be written)
// joins the run too, leaving a hole in it that reads as zeros, as the file
// would, until the writes behind it fill it.  Other writes (a header
// further back) are kept as extents of their own.
//
// Reads of the file (ReadAt, and everything after a flush) see the bytes
// written, as they would without the buffer.  The buffered bytes go to the
// file when they pass `limit` bytes (but for the two frames begun last and
// a few small extents, which the next writes mostly touch again), before
// any call on the file other than ReadAt and WriteAt, at its Close, and at
// Flush.  A failed write-out makes the call that caused it fail and is
// remembered: ok() tells whether everything written so far reached the
// file.
//
// Only a file that no other program or open uses may be buffered this way
// (or one locked against them, written out before the lock goes): others
// would read it without the buffered bytes.
//
// A write-out goes from the end of the file to its start: the run, then
// the extents from the last to the first.  A message appended the way the
// library does it (the new frame, the link to it in the frame before, the
// header at offset 0 that counts it) thus reaches the file in the order
// the library wrote it, and a program killed in the middle of a Flush
// leaves what it would have left without the buffer.  (A write-out for
// room keeps the frames begun last, and writes the extents only once they
// have grown past an eighth of the limit, which a header and a few links
// never do.)
//
// With WriteOutOn::kOwnThread the write-outs go to a BackgroundWriter,
// which writes them in order on a thread of its own (when the target is
// safe for that) while the caller goes on filling the next run; a Flush,
// and every call on the file but WriteAt and a ReadAt served from memory,
// first waits until everything handed over is written.  A failed write-out
// then makes every later call on the file fail: the bytes went with it.
#ifndef BREVEL_PLATFORM_WRITE_BEHIND_ENV_H_
#define BREVEL_PLATFORM_WRITE_BEHIND_ENV_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/background_writer.h"
#include "platform/env.h"
#include "platform/large_memory.h"

namespace brevel::platform {

class WriteBehindEnv : public ForwardingEnv {
 public:
  static constexpr size_t kDefaultLimit = 512u << 10;

  // Which thread writes the runs out.
  enum class WriteOutOn { kCallersThread, kOwnThread };

  // Buffers the file opened under exactly `path`, through `target`.
  WriteBehindEnv(Env* target, std::string path, size_t limit = kDefaultLimit,
                 WriteOutOn write_out_on = WriteOutOn::kCallersThread)
      : ForwardingEnv(target), path_(std::move(path)), limit_(limit), write_out_on_(write_out_on) {}
  // Buffers nothing until Watch.
  explicit WriteBehindEnv(Env* target, size_t limit = kDefaultLimit) : ForwardingEnv(target), limit_(limit) {}

  // Buffers the file already open as `fd` (when none is buffered yet).
  void Watch(int fd);

  // With WriteOutOn::kOwnThread: the file's bytes are started on their way
  // to the disk as they are written, in stretches of at least `step` bytes
  // (BackgroundWriter::FollowWithWriteBack).
  void FollowWithWriteBack(int64_t step);

  // Writes out everything buffered; false when a write failed (now or
  // earlier).
  bool Flush();
  bool ok() const { return ok_; }

  int Open(const std::string& path, const OpenOptions& options) override;
  int Close(int fd) override;
  int64_t ReadAt(int fd, int64_t offset, void* buffer, size_t count) override;
  int64_t WriteAt(int fd, int64_t offset, const void* buffer, size_t count) override;
  int64_t Read(int fd, void* buffer, size_t count) override;
  int64_t Write(int fd, const void* buffer, size_t count) override;
  int64_t Seek(int fd, int64_t offset, Whence whence) override;
  int64_t FileSize(int fd) override;
  bool SetLength(int fd, int64_t length) override;

 private:
  // The bytes of one extent.  Growth does not zero what it adds (every byte
  // of an extent is written before anything reads it), and a flushed
  // extent's memory serves the next one, so the buffer is not allocated
  // and faulted in again for every few megabytes of the file.
  class Bytes {
   public:
    static constexpr size_t kSmallExtent = 64u << 10;

    uint8_t* data() { return data_.data(); }
    const uint8_t* data() const { return data_.data(); }
    size_t size() const { return size_; }
    // Grows into `spare`'s memory when that is large enough; a large run
    // gets at least `run_capacity`.
    void Resize(size_t size, Bytes* spare, size_t run_capacity);
    // The same for the run: room for all it will hold before a flush.
    void ResizeRun(size_t size, size_t run_capacity);
    void Clear() { size_ = 0; }
    size_t capacity() const { return data_.capacity(); }
    // Gives the memory away (to a BackgroundWriter); this is empty after.
    LargeBytes Release() {
      size_ = 0;
      return std::move(data_);
    }
    // Takes `memory` as this one's, holding no bytes yet.
    void Adopt(LargeBytes memory) {
      data_ = std::move(memory);
      size_ = 0;
    }

   private:
    // New memory of `capacity` bytes, holding the bytes so far.
    void Reallocate(size_t capacity);

    // A run's memory is mapped whole: hundreds of pages faulted in one by
    // one would cost more than the writes they gather save.
    LargeBytes data_;
    size_t size_ = 0;
  };

  bool Watched(int fd) const { return fd >= 0 && fd == fd_; }
  bool HasRun() const { return run_start_ >= 0; }
  int64_t RunEnd() const { return run_start_ + static_cast<int64_t>(run_.size()); }
  // Puts the write into the run, or starts one with it; false when the
  // write does not belong there (then nothing changed).
  bool AddToRun(int64_t offset, const uint8_t* bytes, size_t count);
  // Fills the run's hole with the zeros it reads as.
  void FillHole();
  // Zeros the part of `out`, read from [offset, end), that lies in the hole.
  void ZeroHoleIn(int64_t offset, int64_t end, uint8_t* out) const;
  // Writes the buffered bytes out.  One `for_room` keeps the run from
  // KeepFrom on and leaves small extents buffered.
  bool WriteOut(bool for_room);
  // The part of WriteOut that moves bytes: `count` bytes of `bytes` at
  // `offset`, written here or handed to the writer thread (which then owns
  // the memory).  False when a write failed, now or on the thread before.
  bool WriteBytes(int64_t offset, Bytes* bytes, size_t count);
  // Memory for a new run: the spare, a run the writer thread is done with,
  // or new memory.
  Bytes RunMemory();
  // A write-out on the writer thread failed, and its bytes went with it:
  // nothing more is read from the file or taken for it.
  bool Lost() const { return writer_ != nullptr && !ok_; }
  // Waits for the writer thread (when there is one) to write everything
  // handed to it; false when a write of it failed (the file is then lost).
  // Every read of the file itself comes after this.
  bool Settle();
  // Where the part of the run kept by a write-out for room begins: the
  // unfinished frame, and the two frames begun last when they are small.
  int64_t KeepFrom() const;
  size_t LargestKeptFrames() const { return limit_ / 4; }
  // The memory a run gets: room for all it holds before a write-out.
  size_t RunCapacity() const { return limit_ + limit_ / 4; }
  size_t LargestKeptExtents() const { return limit_ / 8; }
  // Makes the run an extent like the others (before a write overlaps it
  // from elsewhere).
  void DemoteRun();
  // Keeps the memory of a flushed extent for the next (the largest only).
  void KeepSpare(Bytes bytes);
  // Puts `count` bytes at `offset` into the extents, joining every extent
  // they touch or meet.
  void Buffer(int64_t offset, const uint8_t* bytes, size_t count);
  // The file's length as its reader sees it: on disk or buffered.
  int64_t LogicalSize() const;

  std::string path_;
  size_t limit_;
  int fd_ = -1;
  int64_t size_on_disk_ = 0;
  // Buffered bytes by their offset; extents never overlap each other or
  // the run.
  std::map<int64_t, Bytes> extents_;
  // The extent the last write outside the run went to, or end().
  std::map<int64_t, Bytes>::iterator last_extent_ = extents_.end();
  // The run: run_.size() bytes from run_start_ (-1: none), with the bytes
  // [hole_start_, hole_end_) of the file not written yet.
  int64_t run_start_ = -1;
  Bytes run_;
  int64_t hole_start_ = 0;
  int64_t hole_end_ = 0;
  int64_t hole_origin_ = 0;  // where the hole began: the frame being written
  int64_t previous_origin_ = 0;  // where the hole before it began
  Bytes spare_;
  size_t buffered_ = 0;
  bool ok_ = true;
  WriteOutOn write_out_on_ = WriteOutOn::kCallersThread;
  int64_t follow_step_ = 0;  // FollowWithWriteBack's, for the writer of each file watched
  // The writer thread of the watched file, with WriteOutOn::kOwnThread.
  // Last, so that it ends (writing what waits) before the rest goes.
  std::unique_ptr<BackgroundWriter> writer_;
};

}  // namespace brevel::platform

#endif  // BREVEL_PLATFORM_WRITE_BEHIND_ENV_H_
