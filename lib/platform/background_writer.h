// A thread that does the writing of one file, in the order it was asked
// for, while the program goes on with its work: on a machine with a second
// core, the kernel's copy of the bytes into the page cache, and the start
// of their way to the disk, no longer hold up the program.  For a file
// that nobody else reads until it is finished (BVFIX's repair area).
//
// Two kinds of work, done one after the other as they were handed over:
// pieces of the file, each written with one WriteAt of the target Env, and
// requests to start writing a stretch of the file to the disk
// (Env::StartWriteBack), so that little is left for the moment the
// finished file is renamed into place.
//
// The thread is only used when the target Env is safe to call from it
// while the program calls it from its own (SafeForConcurrentTransfers);
// with any other target (a test double that counts calls) everything is
// done at once on the caller's thread, with the same results.
//
// A failed write is remembered and every later piece is dropped: the file
// is then unusable, and failed() says so.  Wait() returns once everything
// handed over is done.
#ifndef BREVEL_PLATFORM_BACKGROUND_WRITER_H_
#define BREVEL_PLATFORM_BACKGROUND_WRITER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/large_memory.h"

namespace brevel::platform {

class BackgroundWriter {
 public:
  // Pieces handed over and not yet begun, at most: the memory they hold
  // stays bounded when the disk is slower than the program.
  static constexpr size_t kMostWaiting = 2;

  // Writes to `fd` through `target`.  A thread starts with the first work.
  BackgroundWriter(Env* target, int fd)
      : target_(target), fd_(fd), own_thread_(target->SafeForConcurrentTransfers()) {}
  // Does what is still waiting, then ends the thread.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Hands over the first `size` bytes of `bytes` for the file at `offset`;
  // waits while kMostWaiting pieces are waiting.  False when a write has
  // failed (this piece is then dropped).
  bool Write(int64_t offset, LargeBytes bytes, size_t size);
  // Asks for the bytes [offset, offset + length) to be started on their
  // way to the disk once the pieces before are written.
  void StartWriteBack(int64_t offset, int64_t length);
  // Waits until everything handed over is done; false when a write failed.
  bool Wait();
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Whether the work is done on a thread of its own.
  bool own_thread() const { return own_thread_; }
  // The memory of a written piece, for the next one; an empty LargeBytes
  // when none of at least `capacity` bytes is free.
  LargeBytes TakeWritten(size_t capacity);

 private:
  struct Work {
    int64_t offset;
    LargeBytes bytes;
    size_t size;          // bytes to write
    int64_t write_back;   // or, with no bytes, the length to start writing back
  };
  // Hands the work to the thread, or does it here without one.
  void Hand(Work work);
  // Does one piece of work; after a failed write the pieces are dropped.
  void Do(Work* work);
  // Keeps the memory of a written piece for the next one (mutex_ held).
  void KeepWritten(LargeBytes bytes);
  void Run();

  Env* target_;
  int fd_;
  const bool own_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Work> waiting_;         // guarded by mutex_
  std::vector<LargeBytes> written_;  // guarded by mutex_
  bool busy_ = false;                // the thread is doing work; guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace brevel::platform

#endif  // BREVEL_PLATFORM_BACKGROUND_WRITER_H_
