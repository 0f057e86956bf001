#include "native/bv_data.h"

#include <cstring>

#include "core/library.h"
#include "platform/env.h"
#include "platform/read_window.h"

namespace brevel::native {
namespace {

// Only a lock that other programs respect keeps the file as the window
// saw it.
bool WindowUsable(const Bvd* bvd) { return bvd->area_lock_depth > 0 && bvd->lock_depth > 0 && LockingEnabled(); }

bool Inside(const Bvd* bvd, int64_t offset, uint32_t count) {
  return bvd->window != nullptr && offset >= bvd->window_start &&
         offset + count <= bvd->window_start + bvd->window_length;
}

// One read(2) at the offset, past every window.
int64_t ReadStraight(const Bvd* bvd, int64_t offset, void* buffer, uint32_t count) {
  return platform::GetEnv()->ReadAt(bvd->data_fd, offset, buffer, count);
}

}  // namespace

int64_t ReadData(AreaHandle* area, int64_t offset, void* buffer, uint32_t count) {
  return ReadStraight(BvdOf(area), offset, buffer, count);
}

int64_t ReadDataWindowed(AreaHandle* area, int64_t offset, void* buffer, uint32_t count) {
  Bvd* bvd = BvdOf(area);
  if (!WindowUsable(bvd)) {
    // Others may change any byte at any moment: only a view is as current
    // as a read.
    if (bvd->view.Read(bvd->data_fd, offset, buffer, count)) return count;
    return ReadStraight(bvd, offset, buffer, count);
  }
  if (count > kDataWindowSize || offset < 0) return ReadStraight(bvd, offset, buffer, count);
  if (!Inside(bvd, offset, count)) {
    if (bvd->window == nullptr) {
      bvd->window = static_cast<uint8_t*>(AllocateBlock(kDataWindowSize));
      if (bvd->window == nullptr) return ReadStraight(bvd, offset, buffer, count);
    }
    const size_t size = platform::RefillSize(bvd->window_start, bvd->window_length, offset, count, kDataWindowSize);
    bvd->window_length = 0;
    const int64_t got = ReadStraight(bvd, offset, bvd->window, static_cast<uint32_t>(size));
    if (got < 0) return -1;
    bvd->window_start = offset;
    bvd->window_length = static_cast<uint32_t>(got);
  }
  const int64_t available = bvd->window_start + bvd->window_length - offset;
  const uint32_t n = available < count ? static_cast<uint32_t>(available) : count;
  std::memcpy(buffer, bvd->window + (offset - bvd->window_start), n);
  return n;
}

int64_t WriteData(AreaHandle* area, int64_t offset, const void* bytes, uint32_t count) {
  Bvd* bvd = BvdOf(area);
  ForgetCachedBytes(bvd, offset, count);
  return platform::GetEnv()->WriteAt(bvd->data_fd, offset, bytes, count);
}

void ForgetCachedBytes(Bvd* bvd, int64_t offset, uint32_t count) {
  // The window forgets what the write may change, also when it fails.
  if (bvd->window_length != 0 && offset < bvd->window_start + bvd->window_length &&
      offset + count > bvd->window_start) {
    bvd->window_length = 0;
  }
  // So do the remembered frame headers (bv_help), except for a write of
  // the whole header itself, which WriteFrameHeader remembers anew (or
  // forgets when it fails).
  for (int32_t& known : bvd->foKnownFrame) {
    const bool whole_header = offset == known && count == kFrameHeaderSize;
    if (known != NULL_FRAME && !whole_header &&
        offset < int64_t{known} + static_cast<int64_t>(kFrameHeaderSize) && offset + count > known) {
      known = NULL_FRAME;
    }
  }
}

void ReleaseDataWindow(Bvd* bvd) {
  if (bvd->window != nullptr) ReleaseBlock(bvd->window);
  bvd->window = nullptr;
  bvd->window_length = 0;
}

}  // namespace brevel::native
