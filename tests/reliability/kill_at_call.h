// A process that kills itself at its n-th file-changing call, for the
// tests that stop a program or a writer at every step of its work.
#ifndef BREVEL_TESTS_RELIABILITY_KILL_AT_CALL_H_
#define BREVEL_TESTS_RELIABILITY_KILL_AT_CALL_H_

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/env.h"

namespace brevel::testing {

// Counts the calls that change files: writes, length changes, renames,
// links, deletions and opens that create or truncate.  The n-th of them
// is never made: the process kills itself with SIGKILL instead.  With
// `writable_views` it lets `target` make writable views of files, as the
// POSIX Env does for a writer under LockArea (a store into a view is no
// call of its own); without, every write is a call.  Transfers go straight
// to `target`, so that a program may make them from a second thread (BVFIX
// writes its repair area on one) where `target` allows that.
class KillAtCall : public platform::ForwardingEnv {
 public:
  explicit KillAtCall(uint64_t nth, platform::Env* target = platform::DefaultEnv(), bool writable_views = false)
      : ForwardingEnv(target), nth_(nth), writable_views_(writable_views) {}
  uint64_t calls() const { return calls_; }

  bool SafeForConcurrentTransfers() const override { return target()->SafeForConcurrentTransfers(); }
  int64_t WriteAt(int fd, int64_t offset, const void* buffer, size_t count) override {
    Count();
    return target()->WriteAt(fd, offset, buffer, count);
  }
  int64_t ReadAt(int fd, int64_t offset, void* buffer, size_t count) override {
    return target()->ReadAt(fd, offset, buffer, count);
  }

  uint8_t* MapForWriting(int fd, int64_t offset, size_t length) override {
    return writable_views_ ? target()->MapForWriting(fd, offset, length) : nullptr;
  }
  void Unmap(const uint8_t* view, size_t length) override { target()->Unmap(view, length); }

  int Open(const std::string& p, const platform::OpenOptions& o) override {
    if (o.create || o.truncate) Count();
    return ForwardingEnv::Open(p, o);
  }
  int64_t Write(int fd, const void* b, size_t n) override {
    Count();
    return ForwardingEnv::Write(fd, b, n);
  }
  bool SetLength(int fd, int64_t l) override {
    Count();
    return ForwardingEnv::SetLength(fd, l);
  }
  bool Rename(const std::string& f, const std::string& t) override {
    Count();
    return ForwardingEnv::Rename(f, t);
  }
  bool Link(const std::string& f, const std::string& t) override {
    Count();
    return ForwardingEnv::Link(f, t);
  }
  bool Delete(const std::string& p) override {
    Count();
    return ForwardingEnv::Delete(p);
  }

 private:
  void Count() {
    if (++calls_ == nth_) raise(SIGKILL);
  }
  uint64_t nth_;
  bool writable_views_;
  std::atomic<uint64_t> calls_{0};
};

// Runs `body` in a child process whose Env is a KillAtCall(nth) over
// `target`: the child's exit code (what `body` returned), -1 when it was
// killed, -2 when no child could be made or it ended otherwise.  `calls`
// (when given) gets the file-changing calls of a run that ended.
int RunInChildKilledAt(uint64_t nth, platform::Env* target, const std::function<int()>& body,
                       uint64_t* calls = nullptr);

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_RELIABILITY_KILL_AT_CALL_H_
