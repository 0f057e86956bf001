#include "platform/background_writer.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <utility>

namespace brevel::platform {
namespace {

// Signals go to the program's own thread, as they would without the
// writer's threads.
void LeaveSignalsToTheProgramsThread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The file stays open at least this long: no write-back may reach it
  // after its descriptor was closed (and perhaps given to another file).
  {
    std::lock_guard<std::mutex> lock(write_back_mutex_);
    write_back_stopping_ = true;
  }
  write_back_changed_.notify_all();
  if (write_back_thread_.joinable()) write_back_thread_.join();
}

void BackgroundWriter::Do(Work* work) {
  if (work->bytes.data() == nullptr) {
    if (work->write_back > 0) target_->StartWriteBack(fd_, work->offset, work->write_back);
    return;
  }
  // After a failure the rest is dropped: the file is lost anyway, and a
  // later piece must not land where an earlier one is missing.
  if (failed()) return;
  if (target_->WriteAt(fd_, work->offset, work->bytes.data(), work->size) != static_cast<int64_t>(work->size)) {
    failed_.store(true, std::memory_order_release);
    return;
  }
  if (follow_step_.load(std::memory_order_relaxed) > 0) Follow(*work);
}

void BackgroundWriter::FollowWithWriteBack(int64_t step) {
  if (!own_thread_ || step <= 0) return;
  follow_step_.store(step, std::memory_order_relaxed);
}

void BackgroundWriter::Follow(const Work& written) {
  const int64_t end = written.offset + static_cast<int64_t>(written.size);
  // A piece further back (a header written again) is left for the
  // write-back at the end.
  if (end - followed_to_ < follow_step_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard<std::mutex> lock(write_back_mutex_);
    write_back_to_ = end;  // joins a stretch still waiting
    if (!write_back_thread_.joinable()) {
      try {
        write_back_thread_ = std::thread(&BackgroundWriter::RunWriteBack, this);
      } catch (const std::system_error&) {
        follow_step_.store(0, std::memory_order_relaxed);  // no thread to be had: the write-back at the end does it all
        return;
      }
    }
  }
  followed_to_ = end;
  write_back_changed_.notify_all();
}

void BackgroundWriter::RunWriteBack() {
  LeaveSignalsToTheProgramsThread();
  std::unique_lock<std::mutex> lock(write_back_mutex_);
  for (;;) {
    write_back_changed_.wait(lock, [&] { return write_back_stopping_ || write_back_to_ > write_back_from_; });
    if (write_back_stopping_) return;  // only a hint: what waits is left to the system
    const int64_t from = write_back_from_, to = write_back_to_;
    write_back_from_ = write_back_to_;
    lock.unlock();
    target_->StartWriteBack(fd_, from, to - from);
    lock.lock();
  }
}

void BackgroundWriter::Hand(Work work) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (own_thread_ && !thread_.joinable()) {
    try {
      thread_ = std::thread(&BackgroundWriter::Run, this);
    } catch (const std::system_error&) {
      // No thread to be had: the work is done here.
    }
  }
  if (!thread_.joinable()) {
    lock.unlock();
    Do(&work);
    lock.lock();
    KeepWritten(std::move(work.bytes));
    return;
  }
  changed_.wait(lock, [&] { return waiting_.size() < kMostWaiting; });
  waiting_.push_back(std::move(work));
  lock.unlock();
  changed_.notify_all();
}

bool BackgroundWriter::Write(int64_t offset, LargeBytes bytes, size_t size) {
  if (failed()) return false;
  if (size > 0) Hand(Work{offset, std::move(bytes), size, 0});
  return !failed();
}

void BackgroundWriter::StartWriteBack(int64_t offset, int64_t length) {
  if (length > 0) Hand(Work{offset, LargeBytes(), 0, length});
}

bool BackgroundWriter::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return waiting_.empty() && !busy_; });
  return !failed();
}

void BackgroundWriter::KeepWritten(LargeBytes bytes) {
  // A few large buffers circulate, dear to fault in again; more would only
  // hold memory, and small ones are cheap to have anew.
  if (written_.size() <= kMostWaiting && bytes.capacity() >= kLargeBufferFrom) written_.push_back(std::move(bytes));
}

LargeBytes BackgroundWriter::TakeWritten(size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = written_.begin(); it != written_.end(); ++it) {
    if (it->capacity() >= capacity) {
      LargeBytes bytes = std::move(*it);
      written_.erase(it);
      return bytes;
    }
  }
  return LargeBytes();
}

void BackgroundWriter::Run() {
  LeaveSignalsToTheProgramsThread();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and nothing left
    Work work = std::move(waiting_.front());
    waiting_.pop_front();
    busy_ = true;
    lock.unlock();
    changed_.notify_all();  // room for the next piece
    Do(&work);
    lock.lock();
    busy_ = false;
    KeepWritten(std::move(work.bytes));
    changed_.notify_all();
  }
}

}  // namespace brevel::platform
