/*
 * File operations ask Inject whether to fail before they reach the target Env. An injected failure
 * stores an error code and returns the call's failure value, while other calls go straight
 * through. LastError then chooses between the stored code and the target's own error by the flag
 * Inject last set. Plan arms the fault and restarts the count, so it comes before the operation
 * being tested.
 */
#include "platform/fault_env.h"

namespace brevel::platform {

void FaultEnv::Plan(uint64_t nth, uint32_t mask, FaultKind kind, bool sticky) {
  nth_ = nth;
  mask_ = mask;
  kind_ = kind;
  sticky_ = sticky;
  calls_ = 0;
  fired_ = false;
  last_injected_ = false;
  // Views can outlive a plan, so the peak restarts from the bytes still mapped, not from zero.
  peak_mapped_bytes_ = mapped_bytes_;
  views_made_ = 0;
}

bool FaultEnv::Inject(uint32_t op) {
  // Cleared even for kinds outside the mask, so that LastError reports the target's error again
  // after a forwarded call.
  last_injected_ = false;
  if ((mask_ & op) == 0) return false;
  ++calls_;
  // Tested after the increment, so a counting run still counts.
  if (nth_ == 0) return false;
  // With nth 3, call 3 fails; when sticky, calls 4, 5 and later fail too, because fired_ stays set
  // until the next Plan.
  if (calls_ == nth_ || (sticky_ && fired_)) {
    fired_ = true;
    last_injected_ = true;
    return true;
  }
  return false;
}

int FaultEnv::Open(const std::string& path, const OpenOptions& options) {
  if (Inject(kFaultOpen)) {
    injected_error_ = Error::kIo;
    return -1;
  }
  return target()->Open(path, options);
}

int FaultEnv::Close(int fd) {
  if (Inject(kFaultClose)) {
    // The descriptor is released all the same, as close(2) does.
    target()->Close(fd);
    last_injected_ = true;
    injected_error_ = Error::kIo;
    return -1;
  }
  return target()->Close(fd);
}

int64_t FaultEnv::Read(int fd, void* buffer, size_t count) {
  if (Inject(kFaultRead)) {
    injected_error_ = Error::kIo;
    return -1;
  }
  return target()->Read(fd, buffer, count);
}

int64_t FaultEnv::Write(int fd, const void* buffer, size_t count) {
  if (Inject(kFaultWrite)) {
    injected_error_ = Error::kNoSpace;
    // A 7-byte write passes on 3 bytes; a 1-byte write has no half to move and fails outright.
    if (kind_ == FaultKind::kShortWrite && count > 1) {
      const int64_t done = target()->Write(fd, buffer, count / 2);
      last_injected_ = true;
      return done;
    }
    return -1;
  }
  return target()->Write(fd, buffer, count);
}

int64_t FaultEnv::Seek(int fd, int64_t offset, Whence whence) {
  if (Inject(kFaultSeek)) {
    injected_error_ = Error::kIo;
    return -1;
  }
  return target()->Seek(fd, offset, whence);
}

bool FaultEnv::SetLength(int fd, int64_t length) {
  if (Inject(kFaultSetLength)) {
    injected_error_ = Error::kNoSpace;
    return false;
  }
  return target()->SetLength(fd, length);
}

bool FaultEnv::Rename(const std::string& from, const std::string& to) {
  if (Inject(kFaultRename)) {
    injected_error_ = Error::kAccess;
    return false;
  }
  return target()->Rename(from, to);
}

bool FaultEnv::Link(const std::string& from, const std::string& to) {
  if (Inject(kFaultRename)) {
    injected_error_ = Error::kAccess;
    return false;
  }
  return target()->Link(from, to);
}

bool FaultEnv::Delete(const std::string& path) {
  if (Inject(kFaultDelete)) {
    injected_error_ = Error::kAccess;
    return false;
  }
  return target()->Delete(path);
}

bool FaultEnv::LockRegion(int fd, int64_t offset, int64_t length) {
  if (Inject(kFaultLock)) {
    injected_error_ = Error::kSharing;
    return false;
  }
  return target()->LockRegion(fd, offset, length);
}

bool FaultEnv::ReadLockRegion(int fd, int64_t offset, int64_t length) {
  if (Inject(kFaultLock)) {
    injected_error_ = Error::kSharing;
    return false;
  }
  return target()->ReadLockRegion(fd, offset, length);
}

const uint8_t* FaultEnv::MapForReading(int fd, int64_t offset, size_t length, bool ahead) {
  // Decided before Inject, so requests made while views are off take no number in the count.
  if (!allow_views_) return ForwardingEnv::MapForReading(fd, offset, length, ahead);
  if (Inject(kFaultMap)) {
    injected_error_ = Error::kIo;
    return nullptr;
  }
  const uint8_t* view = target()->MapForReading(fd, offset, length, ahead);
  if (view != nullptr) {
    mapped_bytes_ += length;
    if (mapped_bytes_ > peak_mapped_bytes_) peak_mapped_bytes_ = mapped_bytes_;
    ++views_made_;
  }
  return view;
}

void FaultEnv::Unmap(const uint8_t* view, size_t length) {
  if (view == nullptr) return;
  // The length must be the one mapped, or the unsigned total drifts or wraps.
  mapped_bytes_ -= length;
  target()->Unmap(view, length);
}

void FaultEnv::SleepSeconds(unsigned seconds) {
  // Added up whether or not the sleep is skipped, and not reset by Plan.
  slept_seconds_ += seconds;
  if (!skip_sleep_) target()->SleepSeconds(seconds);
}

// Unmap and SleepSeconds leave the flag alone, so an injected error stays readable across them.
Error FaultEnv::LastError() const { return last_injected_ ? injected_error_ : target()->LastError(); }

}  // namespace brevel::platform
