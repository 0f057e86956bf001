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
//
// FollowWithWriteBack(step) makes the writer start the file's bytes on
// their way to the disk as it goes: whenever the pieces written reach
// `step` bytes past where the last such start ended, the stretch between
// is handed to a third thread, which asks the system to write it out
// (Env::StartWriteBack) while the pieces after it are written.  The disk
// then takes the file while the program is still making it, instead of
// all at once when it is renamed into place.  On a machine with fewer
// than three processors for the program, the third thread would only take
// time from the other two, and the caller does not ask for it.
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

  // From now on, the bytes written are started on their way to the disk
  // in stretches of at least `step` bytes, each from where the one before
  // ended up to the end of the piece written last, on a thread of its own
  // (see above).  Only with a thread for the writes; the stretches change
  // no byte of the file.
  void FollowWithWriteBack(int64_t step);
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
  // After a piece was written on the thread: hands the stretch written
  // since the last one to the write-back thread once it is `follow_step_`
  // long.
  void Follow(const Work& written);
  void RunWriteBack();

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

  // The write-back that follows the writes (FollowWithWriteBack).
  std::atomic<int64_t> follow_step_{0};
  int64_t followed_to_ = 0;  // the writing thread's: where the last stretch ended
  std::mutex write_back_mutex_;
  std::condition_variable write_back_changed_;
  int64_t write_back_from_ = 0;  // the stretch waiting; guarded by write_back_mutex_
  int64_t write_back_to_ = 0;    // guarded by write_back_mutex_
  bool write_back_stopping_ = false;  // guarded by write_back_mutex_
  std::thread write_back_thread_;
};

}  // namespace brevel::platform

#endif  // BREVEL_PLATFORM_BACKGROUND_WRITER_H_
