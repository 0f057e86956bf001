// An Env that makes chosen calls fail, for tests that check what a program
// or the library does when the disk is full, a seek goes wrong or a lock is
// refused.  It counts the calls of the kinds it watches; the n-th counted
// call fails (and, when sticky, every later one too).  A run without a
// fault first gives the number of calls an operation makes, so a test can
// then fail each of them in turn.
#ifndef BREVEL_PLATFORM_FAULT_ENV_H_
#define BREVEL_PLATFORM_FAULT_ENV_H_

#include <cstddef>
#include <cstdint>

#include "platform/env.h"

namespace brevel::platform {

// Kinds of calls, as bits of a mask.
enum FaultOp : uint32_t {
  kFaultOpen = 1u << 0,
  kFaultRead = 1u << 1,
  kFaultWrite = 1u << 2,
  kFaultSeek = 1u << 3,
  kFaultSetLength = 1u << 4,
  kFaultRename = 1u << 5,  // renames and hard links
  kFaultDelete = 1u << 6,
  kFaultLock = 1u << 7,
  kFaultClose = 1u << 8,
  kFaultMap = 1u << 9,  // views of a file, where set_allow_views lets them be made
  // The calls that move or change data: what the fault-point sweeps cover.
  kFaultIo = kFaultRead | kFaultWrite | kFaultSeek | kFaultSetLength | kFaultRename | kFaultLock,
  kFaultAll = 0x3FF,
};

enum class FaultKind {
  kFail,        // the call fails outright
  kShortWrite,  // a write moves only half its bytes (at least none), like a full disk
};

class FaultEnv : public ForwardingEnv {
 public:
  explicit FaultEnv(Env* target = DefaultEnv()) : ForwardingEnv(target) {}

  // Counts calls of the kinds in `mask`; the `nth` of them (1-based) fails.
  // nth 0 injects nothing (a counting run).  Resets the counter.
  void Plan(uint64_t nth, uint32_t mask = kFaultIo, FaultKind kind = FaultKind::kFail,
            bool sticky = false);
  // Calls counted since the last Plan.
  uint64_t calls() const { return calls_; }
  // Whether the planned fault has happened.
  bool fired() const { return fired_; }
  // Sleeps are recorded instead of slept (lock retries cost no time).
  void set_skip_sleep(bool skip) { skip_sleep_ = skip; }
  unsigned slept_seconds() const { return slept_seconds_; }
  // Lets the target make views of files (MapForReading).  Off by default:
  // reads then all pass ReadAt, where this Env counts and fails them.  A
  // failed kFaultMap call makes no view.
  void set_allow_views(bool allow) { allow_views_ = allow; }
  // Bytes in the views made through this Env and not given back: now, and
  // the most at any time since the last Plan.
  size_t mapped_bytes() const { return mapped_bytes_; }
  size_t peak_mapped_bytes() const { return peak_mapped_bytes_; }
  uint64_t views_made() const { return views_made_; }

  int Open(const std::string& path, const OpenOptions& options) override;
  int Close(int fd) override;
  int64_t Read(int fd, void* buffer, size_t count) override;
  int64_t Write(int fd, const void* buffer, size_t count) override;
  int64_t Seek(int fd, int64_t offset, Whence whence) override;
  bool SetLength(int fd, int64_t length) override;
  bool Rename(const std::string& from, const std::string& to) override;
  bool Link(const std::string& from, const std::string& to) override;
  bool Delete(const std::string& path) override;
  bool LockRegion(int fd, int64_t offset, int64_t length) override;
  bool ReadLockRegion(int fd, int64_t offset, int64_t length) override;
  const uint8_t* MapForReading(int fd, int64_t offset, size_t length, bool ahead) override;
  void Unmap(const uint8_t* view, size_t length) override;
  void SleepSeconds(unsigned seconds) override;
  Error LastError() const override;

 private:
  // True when this call of kind `op` is to fail.
  bool Inject(uint32_t op);

  uint64_t nth_ = 0;
  uint32_t mask_ = kFaultIo;
  FaultKind kind_ = FaultKind::kFail;
  bool sticky_ = false;
  uint64_t calls_ = 0;
  bool fired_ = false;
  bool skip_sleep_ = true;
  unsigned slept_seconds_ = 0;
  bool allow_views_ = false;
  size_t mapped_bytes_ = 0;
  size_t peak_mapped_bytes_ = 0;
  uint64_t views_made_ = 0;
  Error injected_error_ = Error::kNone;
  bool last_injected_ = false;
};

}  // namespace brevel::platform

#endif  // BREVEL_PLATFORM_FAULT_ENV_H_
