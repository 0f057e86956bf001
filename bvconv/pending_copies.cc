/*
 * Tracks the batch by count and bytes, and empties it whether or not its write-out succeeded, so
 * no message is reported twice.
 */
#include "pending_copies.h"

#include "copy_message.h"

namespace brevel::bvconv {

void PendingCopies::BeforeCopy(uint64_t bytes) {
  if (batch_.empty()) return;
  // With 100 KiB batched, a 40 KiB message would pass the 128 KiB limit, so the batch goes first.
  if (batch_.size() >= kBatchMessages || batch_bytes_ + bytes > kBatchBytes) WriteOut();
}

void PendingCopies::Add(uint32_t number, uint32_t uid, uint64_t bytes) {
  batch_.push_back(Copied{number, uid});
  batch_bytes_ += bytes;
  if (batch_bytes_ >= kBatchBytes) WriteOut();
}

void PendingCopies::WriteOut() {
  if (batch_.empty()) return;
  if (!write_out_()) {
    for (const Copied& copied : batch_) {
      ReportFailure(out_, copied.number, ERR_WRITE);
      TakeBack(to_, copied.uid);
      ++failed_;
    }
  }
  batch_.clear();
  batch_bytes_ = 0;
}

}  // namespace brevel::bvconv
