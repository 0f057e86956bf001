// Frame primitives of the data file and the free chain.
#include "native/bv_help.h"

#include "core/bv_assert.h"
#include "core/library.h"
#include "native/bv_data.h"
#include "native/bv_idx.h"
#include "native/bv_types.h"
#include "platform/env.h"

namespace brevel::native {
namespace {

// Frames start behind the BaseHeader; an offset inside it is a caller's
// mistake, not a damaged file.
constexpr int32_t kFirstFrameOffset = static_cast<int32_t>(kBaseHeaderSize);

bool ReadFrameHeaderVia(AreaHandle* area, int32_t offset, FrameHeader* out,
                        int64_t (*read)(AreaHandle*, int64_t, void*, uint32_t)) {
  if (offset < kFirstFrameOffset) {
    SetError(ERR_BAD_ARG);
    return false;
  }
  uint8_t buffer[kFrameHeaderSize];
  if (offset >= BvdOf(area)->end_frame || read(area, offset, buffer, sizeof buffer) != static_cast<int64_t>(sizeof buffer)) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  FrameHeader header = DecodeFrameHeader(buffer);
  if (header.id != FRAME_ID) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  *out = header;
  return true;
}

}  // namespace

bool ReadFrameHeader(AreaHandle* area, int32_t offset, FrameHeader* out) {
  return ReadFrameHeaderVia(area, offset, out, ReadData);
}

bool ReadMessageFrameHeader(AreaHandle* area, int32_t offset, FrameHeader* out) {
  return ReadFrameHeaderVia(area, offset, out, ReadDataWindowed);
}

bool WriteFrameHeader(AreaHandle* area, int32_t offset, const FrameHeader& header) {
  if (offset < kFirstFrameOffset) {
    SetError(ERR_BAD_ARG);
    return false;
  }
  uint8_t buffer[kFrameHeaderSize];
  EncodeFrameHeader(header, buffer);
  if (WriteData(area, offset, buffer, sizeof buffer) != static_cast<int64_t>(sizeof buffer)) {
    SetError(ERR_WRITE);
    return false;
  }
  return true;
}

bool WriteNextLink(AreaHandle* area, int32_t offset, int32_t next_frame) {
  FrameHeader header;
  if (!ReadFrameHeader(area, offset, &header)) return false;
  header.next_frame = next_frame;
  return WriteFrameHeader(area, offset, header);
}

bool WritePrevLink(AreaHandle* area, int32_t offset, int32_t prev_frame) {
  FrameHeader header;
  if (!ReadFrameHeader(area, offset, &header)) return false;
  header.prev_frame = prev_frame;
  return WriteFrameHeader(area, offset, header);
}

int32_t MessageFrameOffset(AreaHandle* area, uint32_t msg_number) {
  SetError(ERR_NOT_FOUND);
  if (msg_number == 0) return NULL_FRAME;
  const Bvd* bvd = BvdOf(area);
  const uint32_t current = area->current_msg;
  int32_t cached = NULL_FRAME;
  if (msg_number == current) {
    cached = bvd->foCurMsg;
  } else if (msg_number == current - 1) {
    cached = bvd->foPrevMsg;
  } else if (msg_number == current + 1) {
    cached = bvd->foNextMsg;
  }
  // A neighbour cached as "none" may have appeared since (another process
  // appended behind the current message): then the index knows its frame.
  if (cached != NULL_FRAME) return cached;
  IndexRecord record;
  if (!IndexGet(bvd->hix, msg_number, &record)) return NULL_FRAME;
  return record.idxofs;
}

bool AddFreeFrame(AreaHandle* area, int32_t offset, const FrameHeader& header) {
  Bvd* const Bvd = BvdOf(area);
  BV_ASSERT(Bvd->fHaveExclusive);
  FrameHeader freed = header;
  freed.id = FRAME_ID;
  freed.frame_type = FRAME_TYPE_FREE;
  freed.msg_length = 0;
  freed.clen = 0;
  freed.next_frame = NULL_FRAME;
  if (Bvd->last_free_frame == NULL_FRAME) {
    freed.prev_frame = NULL_FRAME;
    if (!WriteFrameHeader(area, offset, freed)) return false;
    Bvd->free_frame = offset;
    Bvd->last_free_frame = offset;
    return true;
  }
  const int32_t old_tail = Bvd->last_free_frame;
  freed.prev_frame = old_tail;
  if (!WriteNextLink(area, old_tail, offset)) return false;
  if (!WriteFrameHeader(area, offset, freed)) {
    // Keep the chain ending where it did; the frame is not on it.
    WriteNextLink(area, old_tail, NULL_FRAME);
    return false;
  }
  Bvd->last_free_frame = offset;
  return true;
}

bool FixPositionsAfterRemoval(AreaHandle* area, uint32_t msg_number, const FrameHeader& removed) {
  Bvd* const Bvd = BvdOf(area);
  BV_ASSERT(Bvd->fHaveExclusive);
  const uint32_t current = area->current_msg;
  if (msg_number == 1) Bvd->foFirst = removed.next_frame;
  if (msg_number == area->num_msg) Bvd->foLast = removed.prev_frame;
  if (msg_number == current + 1) Bvd->foNextMsg = removed.next_frame;
  if (msg_number == current - 1) Bvd->foPrevMsg = removed.prev_frame;
  if (msg_number == current) {
    // The current message went: the one before it becomes current, or the
    // position rewinds when there is none (its prev_frame 0 is refused).
    FrameHeader before;
    if (ReadFrameHeader(area, removed.prev_frame, &before)) {
      Bvd->foCurMsg = removed.prev_frame;
      Bvd->foPrevMsg = before.prev_frame;
      Bvd->foNextMsg = before.next_frame;
      area->current_msg = current - 1;
    } else {
      area->current_msg = 0;
      Bvd->foCurMsg = NULL_FRAME;
      Bvd->foPrevMsg = NULL_FRAME;
      Bvd->foNextMsg = Bvd->foFirst;
    }
  } else if (current > msg_number) {
    area->current_msg = current - 1;
  }
  area->num_msg -= 1;
  area->high_msg -= 1;
  return true;
}

}  // namespace brevel::native
