/*
 * Copies in one pass through a single heap buffer. The buffer is obtained first, then the source
 * is opened, and only then the destination, whose open empties it, so a failure in the first two
 * steps leaves an existing destination as it was.
 */
#include "copy_file.h"

#include <cstdint>
#include <cstdlib>

#include "platform/env.h"

namespace brevel::bvreidx {

namespace {

constexpr size_t kLargestBuffer = 16384;
constexpr size_t kSmallestBuffer = 128;

void* AllocateWithMalloc(size_t size) { return malloc(size); }

}  // namespace

int CopyFileWithStamp(const std::string& source, const std::string& destination,
                      CopyBufferAllocator allocate) {
  if (allocate == nullptr) allocate = AllocateWithMalloc;
  size_t size = kLargestBuffer;
  void* block = allocate(size);
  // At most eight sizes are tried, 16384 down to 128; half of 128 is below the limit and ends the
  // loop.
  while (block == nullptr && size / 2 >= kSmallestBuffer) {
    size /= 2;
    block = allocate(size);
  }
  if (block == nullptr) return -1;
  auto* buffer = static_cast<uint8_t*>(block);

  platform::Env* env = platform::GetEnv();
  platform::OpenOptions read_options;
  read_options.access = platform::Access::kRead;
  read_options.share = platform::Share::kDenyNone;
  const int from = env->Open(source, read_options);
  if (from < 0) {
    free(block);
    return -1;
  }
  platform::OpenOptions write_options;
  write_options.access = platform::Access::kWrite;
  write_options.share = platform::Share::kDenyWrite;
  write_options.create = true;
  write_options.truncate = true;
  const int to = env->Open(destination, write_options);
  if (to < 0) {
    env->Close(from);
    free(block);
    return -1;
  }

  // A failed read counts as a mismatch, so that a copy cut short by an
  // error is never reported as complete.
  int64_t got = 0;
  int64_t put = 0;
  // A read shorter than the buffer ends the copy: 40000 bytes go as 16384, 16384 and 7232. An
  // exact multiple takes one more read, which gives 0 and still counts as complete.
  do {
    got = env->Read(from, buffer, size);
    put = got > 0 ? env->Write(to, buffer, static_cast<size_t>(got)) : 0;
  } while (got == static_cast<int64_t>(size) && put == got);

  const bool complete = got >= 0 && put == got;
  if (complete) {
    int64_t mtime = 0;
    // Set after the last write, since a later write would change the time again. A stamp that
    // cannot be read or set does not fail the copy.
    if (env->GetModifiedTime(from, &mtime)) env->SetModifiedTime(to, mtime);
  }
  env->Close(to);
  env->Close(from);
  free(block);
  return complete ? 0 : -1;
}

}  // namespace brevel::bvreidx
