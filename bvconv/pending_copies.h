// Copies into a native destination whose writes are gathered in memory
// (the destination is locked for the run, so nobody else reads it
// meanwhile): they reach the disk a batch of messages at a time instead of
// one message at a time, which would cost a few system calls for each.  A
// batch that does not reach the disk is reported message by message and
// taken back, as a message that fails on its own is, so that every message
// is either in the destination, whole, or reported.
#ifndef BREVEL_BVCONV_PENDING_COPIES_H_
#define BREVEL_BVCONV_PENDING_COPIES_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "core/brevel.h"
#include "platform/write_behind_env.h"

namespace brevel::bvconv {

class PendingCopies {
 public:
  // A batch is written out before it holds more than this many messages or
  // bytes.  The bytes stay well below what makes the write-behind write
  // out on its own (its limit, with room for the small writes beside the
  // messages): a write-out of its own could carry part of a batch to the
  // disk and fail with the rest, and then what is reported would no longer
  // be what is missing.
  static constexpr uint32_t kBatchMessages = 64;
  static constexpr uint64_t kBatchBytes = 128u << 10;
  static_assert(kBatchBytes <= platform::WriteBehindEnv::kDefaultLimit / 4);

  // `write_out` writes what the destination `to` keeps in memory to the
  // disk and tells whether it could; reports go to `out`.
  PendingCopies(AreaHandle* to, FILE* out, std::function<bool()> write_out)
      : to_(to), out_(out), write_out_(std::move(write_out)) {}

  // Before a message of about `bytes` bytes is copied: the batch is
  // written out first when the message would make it too large, so that a
  // message larger than a batch goes alone (the write-behind's own
  // write-outs then carry only its bytes, and its failure is its own).
  void BeforeCopy(uint64_t bytes);
  // Message `number` of the source was copied whole into memory, as the
  // destination's `uid`.
  void Add(uint32_t number, uint32_t uid, uint64_t bytes);
  // Writes the batch out; when that fails, each of its messages is
  // reported and taken back.
  void WriteOut();
  // The messages reported so far.
  uint32_t failed() const { return failed_; }

 private:
  struct Copied {
    uint32_t number;  // in the source
    uint32_t uid;     // in the destination
  };

  AreaHandle* to_;
  FILE* out_;
  std::function<bool()> write_out_;
  std::vector<Copied> batch_;
  uint64_t batch_bytes_ = 0;
  uint32_t failed_ = 0;
};

}  // namespace brevel::bvconv

#endif  // BREVEL_BVCONV_PENDING_COPIES_H_
