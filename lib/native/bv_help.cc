// Frame primitives of the data file and the free chain.
#include "native/bv_help.h"

#include "core/bv_assert.h"
#include "core/library.h"
#include "native/bv_area.h"
#include "native/bv_data.h"
#include "native/bv_idx.h"
#include "native/bv_lock.h"
#include "native/bv_types.h"
#include "native/bv_uid.h"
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
    ForgetKnownFrame(BvdOf(area), offset);
    SetError(ERR_WRITE);
    return false;
  }
  RememberFrameHeader(area, offset, header);
  return true;
}

namespace {

// The slot that remembers the frame at `offset`, -1 when none does.
int KnownFrameSlot(const Bvd* bvd, int32_t offset) {
  for (int slot = 0; slot < 2; ++slot) {
    if (offset != NULL_FRAME && bvd->foKnownFrame[slot] == offset) return slot;
  }
  return -1;
}

}  // namespace

void RememberFrameHeader(AreaHandle* area, int32_t offset, const FrameHeader& header) {
  Bvd* bvd = BvdOf(area);
  if (!AreaHeldAlone(area)) return;
  // A frame already known keeps its slot; another takes the older slot and
  // becomes the newest (the end of the chain, whose link changes next).
  const int known = KnownFrameSlot(bvd, offset);
  if (known >= 0) {
    bvd->known_frame[known] = header;
    return;
  }
  const uint8_t slot = static_cast<uint8_t>(1 - bvd->known_newest);
  bvd->foKnownFrame[slot] = offset;
  bvd->known_frame[slot] = header;
  bvd->known_newest = slot;
}

void ForgetKnownFrame(Bvd* bvd, int32_t offset) {
  for (int32_t& known : bvd->foKnownFrame) {
    if (offset == NULL_FRAME || known == offset) known = NULL_FRAME;
  }
}

namespace {

// The header of the frame at `offset` before one of its links changes: the
// one this process wrote there itself while it held the area alone, else
// read (and checked) from the file, which another program may have
// changed.
bool FrameHeaderToRelink(AreaHandle* area, int32_t offset, FrameHeader* header) {
  const Bvd* bvd = BvdOf(area);
  const int slot = KnownFrameSlot(bvd, offset);
  if (slot >= 0 && AreaHeldAlone(area)) {
    *header = bvd->known_frame[slot];
    return true;
  }
  return ReadFrameHeader(area, offset, header);
}

}  // namespace

bool WriteNextLink(AreaHandle* area, int32_t offset, int32_t next_frame) {
  FrameHeader header;
  if (!FrameHeaderToRelink(area, offset, &header)) return false;
  header.next_frame = next_frame;
  return WriteFrameHeader(area, offset, header);
}

bool WritePrevLink(AreaHandle* area, int32_t offset, int32_t prev_frame) {
  FrameHeader header;
  if (!FrameHeaderToRelink(area, offset, &header)) return false;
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
  // So does it for a position that could not be found again after another
  // program changed the area.
  if (cached != NULL_FRAME && !bvd->position_stale) return cached;
  IndexRecord record;
  if (!IndexGet(bvd->hix, msg_number, &record)) return NULL_FRAME;
  return record.idxofs;
}

bool IndexedMessageFrame(AreaHandle* area, uint32_t msg_number, int32_t* offset, FrameHeader* header) {
  BV_ASSERT(BvdOf(area)->fHaveExclusive);
  IndexRecord record;
  if (!IndexGet(BvdOf(area)->hix, msg_number, &record)) return false;
  if (record.idxofs == NULL_FRAME) {
    SetError(ERR_SHARING);  // still being created or replaced
    return false;
  }
  if (!ReadFrameHeader(area, record.idxofs, header)) return false;
  if (header->frame_type != FRAME_TYPE_MSG) {
    // A frame being written or replaced is busy; only a damaged index
    // leads to a frame of any other type.
    SetError(header->frame_type == FRAME_TYPE_UPDATE ? ERR_SHARING : ERR_BAD_FILE);
    return false;
  }
  *offset = record.idxofs;
  return true;
}

namespace {

// The current message under the numbering the index now has, by the UID
// its stored header carries: it stays current, or the message before it
// becomes current when it is gone (the position rewinds when no message
// before it is left).  False when its UID cannot be had or trusted.
bool FindCurrentAgain(AreaHandle* area, uint32_t known_next_uid) {
  Bvd* bvd = BvdOf(area);
  uint8_t bytes[kMessageHeaderSize];
  const int64_t at = int64_t{bvd->foCurMsg} + bvd->sz_bvhdr;
  if (ReadData(area, at, bytes, sizeof bytes) != static_cast<int64_t>(sizeof bytes)) return false;
  const MessageHeader stored = DecodeMessageHeader(bytes);
  if ((stored.attributes & ATTR_UID_STORED) == 0 || stored.stored_uid == 0) return false;
  // The frame now holds a message created since: the current one was
  // removed and its frame taken again, so nothing tells where it stood.
  if (known_next_uid != 0 && stored.stored_uid >= known_next_uid) return false;
  const uint32_t number = SearchUid(area, stored.stored_uid, LOOKUP_NEXT_LOWER);
  if (number == 0) {
    if (last_error != ERR_NOT_FOUND) return false;
    RewindPosition(area);
    return true;
  }
  IndexRecord record;
  FrameHeader frame;
  if (!IndexGet(bvd->hix, number, &record) || record.idxofs == NULL_FRAME ||
      !ReadFrameHeader(area, record.idxofs, &frame) || frame.frame_type == FRAME_TYPE_FREE) {
    return false;
  }
  area->current_msg = number;
  bvd->foCurMsg = record.idxofs;
  bvd->foPrevMsg = frame.prev_frame;
  bvd->foNextMsg = frame.next_frame;
  return true;
}

}  // namespace

void ReestablishPosition(AreaHandle* area, uint32_t known_next_uid) {
  Bvd* bvd = BvdOf(area);
  if (area->current_msg == 0) {
    RewindPosition(area);  // before the first message, whatever it is now
    return;
  }
  const uint16_t error = last_error;  // the caller's call has not failed
  bvd->position_stale = bvd->foCurMsg == NULL_FRAME || !FindCurrentAgain(area, known_next_uid);
  SetError(error);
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
  // The chain ends go by the removed frame's links, not by its number: the
  // last numbers may belong to new messages that have no frame yet, so the
  // last frame of the chain need not be message num_msg.
  if (removed.prev_frame == NULL_FRAME) Bvd->foFirst = removed.next_frame;
  if (removed.next_frame == NULL_FRAME) Bvd->foLast = removed.prev_frame;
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
