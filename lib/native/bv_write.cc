// Writing messages of a native area: the create-open of a new message or of
// a replacement, the purge of the oldest messages against max_msg, and
// WriteMessage with its frame step (first fit on the free chain, else a new
// frame at end_frame, linked into the message chain).
//
// Every length here is 32-bit: a message of any size the format can hold is
// written whole, also when it is written in many pieces.
#include "native/bv_write.h"

#include <cstdint>
#include <cstring>

#include "core/bv_assert.h"
#include "core/library.h"
#include "native/bv_area.h"
#include "native/bv_data.h"
#include "native/bv_help.h"
#include "native/bv_idx.h"
#include "native/bv_lock.h"
#include "platform/env.h"

namespace brevel::native {
namespace {

constexpr uint32_t kPendingHash = 0xFFFFFFFFu;

// A new message's number and IndexRecord as the frame step found them.
struct OwnRecord {
  bool found = false;
  uint32_t number = 0;
  IndexRecord record;
};

// A frame must end at an offset that a signed 32-bit frame offset can name.
constexpr uint64_t kLargestFrameEnd = 0x7FFFFFFF;
constexpr uint64_t kLargestMessage = kLargestFrameEnd - kBaseHeaderSize - kFrameHeaderSize;

// Writes at chosen offsets of the data file.  Pieces that follow each other
// (a header, its control information, the text) are gathered and go to the
// file in one transfer when Flush is called or the next piece does not
// follow; a piece larger than the gathering room goes on its own.
class DataWriter {
 public:
  explicit DataWriter(AreaHandle* area) : area_(area) {}

  bool WriteAt(int64_t offset, const void* bytes, uint32_t count) {
    if (pending_ != 0 && (offset != pending_at_ + pending_ || pending_ + count > sizeof gathered_)) {
      if (!Flush()) return false;
    }
    if (pending_ == 0 && count > sizeof gathered_) return Transfer(offset, bytes, count);
    if (pending_ == 0) pending_at_ = offset;
    std::memcpy(gathered_ + pending_, bytes, count);
    pending_ += count;
    return true;
  }

  // Writes what is gathered; its failure is ERR_WRITE.
  bool Flush() {
    if (pending_ == 0) return true;
    const uint32_t count = pending_;
    pending_ = 0;
    return Transfer(pending_at_, gathered_, count);
  }

 private:
  bool Transfer(int64_t offset, const void* bytes, uint32_t count) {
    if (WriteData(area_, offset, bytes, count) == static_cast<int64_t>(count)) return true;
    SetError(ERR_WRITE);
    return false;
  }

  AreaHandle* area_;
  int64_t pending_at_ = 0;
  uint32_t pending_ = 0;
  uint8_t gathered_[4096];
};

bool IsReplacement(const NativeMsg* hmsg) { return hmsg->foRead != NULL_FRAME; }

// The old message of a replacement left the area (no frame could be found
// for its successor): the handle has nothing left to write into.
bool ReplacedMessageGone(const NativeMsg* hmsg) {
  return IsReplacement(hmsg) && hmsg->old_frame_freed && !hmsg->replacement_pending &&
         hmsg->foWrite == NULL_FRAME;
}

// Whether `record` is the handle's message: by its UID when the handle
// knows it (a frame may have been freed and taken by another message since
// the open), else by the frame.
bool SameMessage(const NativeMsg* hmsg, const IndexRecord& record) {
  if (hmsg->msg_uid != 0) return record.umsgid == hmsg->msg_uid;
  if (hmsg->foWrite != NULL_FRAME && record.idxofs == hmsg->foWrite) return true;
  return hmsg->foRead != NULL_FRAME && record.idxofs == hmsg->foRead;
}

// Keeps the position cache pointing at `offset` as the frame of message n.
void CacheFrameOfNumber(AreaHandle* area, uint32_t msg_number, int32_t offset) {
  Bvd* const HBvd = BvdOf(area);
  const uint32_t current = area->current_msg;
  if (msg_number == current) {
    HBvd->foCurMsg = offset;
  } else if (msg_number == current + 1) {
    HBvd->foNextMsg = offset;
  } else if (msg_number == current - 1) {
    HBvd->foPrevMsg = offset;
  }
}

// A message still being created has no frame yet: busy, not damaged.
bool HasFrame(const IndexRecord& record) {
  if (record.idxofs != NULL_FRAME) return true;
  SetError(ERR_SHARING);
  return false;
}

// A frame the purge may free: only a stored message.  A frame that another
// program is replacing, or that is already free (a damaged index), would
// otherwise go to the free chain twice.
bool IsPurgeable(const FrameHeader& frame) {
  if (frame.frame_type == FRAME_TYPE_MSG) return true;
  SetError(frame.frame_type == FRAME_TYPE_UPDATE ? ERR_SHARING : ERR_BAD_FILE);
  return false;
}

// Message n becomes current after the messages behind it were purged; the
// position rewinds when it has no frame that can be read.
void MakeCurrentOrRewind(AreaHandle* area, uint32_t msg_number) {
  Bvd* const HBvd = BvdOf(area);
  if (msg_number != 0) {
    const int32_t offset = MessageFrameOffset(area, msg_number);
    FrameHeader frame;
    if (offset != NULL_FRAME && ReadFrameHeader(area, offset, &frame)) {
      area->current_msg = msg_number;
      HBvd->foCurMsg = offset;
      HBvd->foPrevMsg = frame.prev_frame;
      HBvd->foNextMsg = frame.next_frame;
      return;
    }
  }
  RewindPosition(area);
}

// First fit: the first free frame whose body holds `need` bytes.  The
// chain's links are checked on the way; a damaged chain is ERR_BAD_FILE.
bool FindFreeFrame(AreaHandle* area, uint32_t need, int32_t* found, FrameHeader* header) {
  *found = NULL_FRAME;
  int32_t frame = BvdOf(area)->free_frame;
  int32_t prev = NULL_FRAME;
  while (frame != NULL_FRAME) {
    FrameHeader h;
    if (!ReadFrameHeader(area, frame, &h)) return false;
    if (h.frame_type != FRAME_TYPE_FREE || h.prev_frame != prev || h.next_frame == frame) {
      SetError(ERR_BAD_FILE);
      return false;
    }
    if (h.frame_length >= need) {
      *found = frame;
      *header = h;
      return true;
    }
    prev = frame;
    frame = h.next_frame;
  }
  return true;
}

// Takes a free frame off the free chain.  Its own header is left for
// LinkNewFrame to rewrite.
bool UnlinkFreeFrame(AreaHandle* area, int32_t frame, const FrameHeader& header) {
  Bvd* const HBvd = BvdOf(area);
  if ((header.prev_frame == NULL_FRAME && frame != HBvd->free_frame) ||
      (header.next_frame == NULL_FRAME && frame != HBvd->last_free_frame)) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  if (header.prev_frame != NULL_FRAME && !WriteNextLink(area, header.prev_frame, header.next_frame)) {
    return false;
  }
  if (header.next_frame != NULL_FRAME && !WritePrevLink(area, header.next_frame, header.prev_frame)) {
    return false;
  }
  if (frame == HBvd->free_frame) HBvd->free_frame = header.next_frame;
  if (frame == HBvd->last_free_frame) HBvd->last_free_frame = header.prev_frame;
  return true;
}

// A new frame at end_frame: one zero byte written at its last byte makes the
// file long enough, unless the caller writes the whole frame itself
// (`mark_end` false).
bool AppendFrame(AreaHandle* area, uint32_t need, int32_t* offset, bool mark_end) {
  Bvd* const HBvd = BvdOf(area);
  const int64_t last_byte = static_cast<int64_t>(HBvd->end_frame) + HBvd->sz_bvhdr + need - 1;
  if (last_byte + 1 > static_cast<int64_t>(kLargestFrameEnd)) {
    SetError(ERR_WRITE);  // the file cannot grow past what a frame offset names
    return false;
  }
  const uint8_t zero = 0;
  if (mark_end && WriteData(area, last_byte, &zero, 1) != 1) {
    SetError(ERR_WRITE);
    return false;
  }
  *offset = HBvd->end_frame;
  HBvd->end_frame = static_cast<int32_t>(last_byte + 1);
  return true;
}

// A frame of at least `need` bytes, off the free chain or new.  frame_length
// is that of the reused frame, 0 for a new one.
bool AllocateFrame(AreaHandle* area, uint32_t need, int32_t* offset, uint32_t* frame_length,
                   bool mark_end = true) {
  int32_t found;
  FrameHeader header;
  if (!FindFreeFrame(area, need, &found, &header)) return false;
  if (found != NULL_FRAME) {
    if (!UnlinkFreeFrame(area, found, header)) return false;
    *offset = found;
    *frame_length = header.frame_length;
    return true;
  }
  *frame_length = 0;
  return AppendFrame(area, need, offset, mark_end);
}

// The frame of the first message numbered after this new one that already
// has its frame, NULL_FRAME when there is none.  Another program may have
// created a message after this one's create-open and linked it first; this
// one then goes before it, so that chain order stays number order.
// The message's own number and IndexRecord come along in `own`.
bool FindLaterFrame(AreaHandle* area, NativeMsg* hmsg, int32_t* later, OwnRecord* own) {
  *later = NULL_FRAME;
  if (!LocateOwnRecord(area, hmsg, &own->number, &own->record)) return false;
  own->found = true;
  IndexRecord record;
  for (uint32_t k = own->number + 1; k <= area->num_msg; ++k) {
    if (!IndexGet(BvdOf(area)->hix, k, &record)) return false;
    if (record.idxofs != NULL_FRAME) {
      *later = record.idxofs;
      return true;
    }
  }
  return true;
}

// The header of the frame at foWrite (write_frame) and its place in the
// message chain: the place of the replaced message, or behind every message
// numbered before it (normally the end of the chain).  `inserted` tells a
// new message linked before a later one.  Nothing is written.
bool PlanNewFrame(AreaHandle* area, NativeMsg* hmsg, uint32_t dwTotal, uint32_t control_length,
                  uint32_t dwFrameLen, uint16_t frame_type, bool* inserted_out, OwnRecord* own) {
  Bvd* const HBvd = BvdOf(area);
  BV_ASSERT(HBvd->fHaveExclusive);
  FrameHeader& frame = hmsg->write_frame;
  frame = FrameHeader();
  frame.id = FRAME_ID;
  frame.frame_length = dwFrameLen != 0 ? dwFrameLen : dwTotal;
  frame.msg_length = dwTotal;
  frame.clen = control_length;
  frame.frame_type = frame_type;
  frame.frame_reserved = 0;
  bool inserted = false;
  if (IsReplacement(hmsg)) {
    frame.prev_frame = hmsg->read_frame.prev_frame;
    frame.next_frame = hmsg->read_frame.next_frame;
  } else {
    int32_t later;
    if (!FindLaterFrame(area, hmsg, &later, own)) return false;
    FrameHeader successor;
    if (later != NULL_FRAME) {
      if (!ReadFrameHeader(area, later, &successor)) return false;
      inserted = true;
    }
    frame.prev_frame = inserted ? successor.prev_frame : HBvd->foLast;
    frame.next_frame = later;
  }
  // Chain ends in the BaseHeader that disagree with the links of the frames
  // (a damaged header) would link the frame wrongly: a damaged file, not
  // a failed internal check, and refused before anything is written.
  const bool first_end_wrong = frame.prev_frame == NULL_FRAME && !inserted &&
                               hmsg->foRead != HBvd->foFirst && HBvd->foFirst != NULL_FRAME;
  const bool last_end_wrong =
      frame.next_frame == NULL_FRAME && IsReplacement(hmsg) && hmsg->foRead != HBvd->foLast;
  if (first_end_wrong || last_end_wrong) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  *inserted_out = inserted;
  return true;
}

// Links the planned frame at foWrite into the message chain: the successor
// gets its prev_frame before the predecessor its next_frame, then the frame
// its header unless it is already on disk (`header_written`).  The chain
// ends and the position cache change only once the file holds the links.
bool LinkPlannedFrame(AreaHandle* area, NativeMsg* hmsg, bool inserted, bool header_written) {
  Bvd* const HBvd = BvdOf(area);
  const FrameHeader& frame = hmsg->write_frame;
  if (frame.next_frame != NULL_FRAME && !WritePrevLink(area, frame.next_frame, hmsg->foWrite)) {
    return false;
  }
  if (frame.prev_frame != NULL_FRAME) {
    if (!WriteNextLink(area, frame.prev_frame, hmsg->foWrite)) return false;
  } else if (!inserted) {
    BV_ASSERT(hmsg->foRead==HBvd->foFirst || HBvd->foFirst==NULL_FRAME);
  }
  if (frame.next_frame == NULL_FRAME && IsReplacement(hmsg)) {
    BV_ASSERT(hmsg->foRead==HBvd->foLast);
  }
  if (!header_written && !WriteFrameHeader(area, hmsg->foWrite, frame)) return false;
  if (frame.prev_frame == NULL_FRAME) HBvd->foFirst = hmsg->foWrite;
  if (frame.next_frame == NULL_FRAME) HBvd->foLast = hmsg->foWrite;
  CacheFrameOfNumber(area, hmsg->msg_num, hmsg->foWrite);
  return true;
}

// The frame is linked busy (FRAME_TYPE_UPDATE) until the whole message is
// written (PublishFrame): other programs that reach it meanwhile get
// ERR_SHARING instead of half a message.
bool LinkNewFrame(AreaHandle* area, NativeMsg* hmsg, uint32_t dwTotal, uint32_t control_length,
                  uint32_t dwFrameLen, OwnRecord* own) {
  bool inserted = false;
  return PlanNewFrame(area, hmsg, dwTotal, control_length, dwFrameLen, FRAME_TYPE_UPDATE, &inserted, own) &&
         LinkPlannedFrame(area, hmsg, inserted, false);
}

// A new message's IndexRecord names its frame as soon as the frame is in
// the chain (the hash follows with the header), so that a message created
// later but linked first by another program can tell where this one is.
void RecordNewFrame(AreaHandle* area, NativeMsg* hmsg, OwnRecord* own) {
  if (!own->found) return;
  own->record.idxofs = hmsg->foWrite;
  IndexSet(BvdOf(area)->hix, own->number, own->record);
}

// Puts the old frame of a replacement back in its place in the message
// chain, marked as being replaced, after it went to the free chain and no
// new frame could be linked.  Undoes the free-chain step so that the frame
// is never on both chains and never freed twice.
bool ReclaimOldFrame(AreaHandle* area, NativeMsg* hmsg) {
  Bvd* const HBvd = BvdOf(area);
  FrameHeader on_disk;
  if (!ReadFrameHeader(area, hmsg->foRead, &on_disk)) return false;
  if (on_disk.frame_type == FRAME_TYPE_FREE && !UnlinkFreeFrame(area, hmsg->foRead, on_disk)) {
    return false;
  }
  const FrameHeader& old = hmsg->read_frame;  // links of the message chain, type UPDATE
  if (!WriteFrameHeader(area, hmsg->foRead, old)) return false;
  if (old.prev_frame != NULL_FRAME) {
    if (!WriteNextLink(area, old.prev_frame, hmsg->foRead)) return false;
  } else {
    HBvd->foFirst = hmsg->foRead;
  }
  if (old.next_frame != NULL_FRAME) {
    if (!WritePrevLink(area, old.next_frame, hmsg->foRead)) return false;
  } else {
    HBvd->foLast = hmsg->foRead;
  }
  CacheFrameOfNumber(area, hmsg->msg_num, hmsg->foRead);
  hmsg->old_frame_freed = false;
  return true;
}

// No frame could be found for a replacement: the old message leaves the
// area as if it were killed (its frame is already on the free chain).
void RemoveReplacedMessage(AreaHandle* area, NativeMsg* hmsg) {
  const FrameHeader& old = hmsg->read_frame;
  if (old.prev_frame != NULL_FRAME) WriteNextLink(area, old.prev_frame, old.next_frame);
  if (old.next_frame != NULL_FRAME) WritePrevLink(area, old.next_frame, old.prev_frame);
  uint32_t number;
  IndexRecord record;
  if (LocateOwnRecord(area, hmsg, &number, &record)) {
    IndexRemove(BvdOf(area)->hix, number, nullptr, true, &old);
  }
  hmsg->replacement_pending = false;
}

// Frees the old frame of a replacement, once for the life of the handle.
// Its links are taken from the file: other programs may have removed or
// added neighbours since the create-open.
bool FreeReplacedFrame(AreaHandle* area, NativeMsg* hmsg) {
  if (hmsg->old_frame_freed) return true;
  FrameHeader on_disk;
  if (!ReadFrameHeader(area, hmsg->foRead, &on_disk)) return false;
  hmsg->read_frame.prev_frame = on_disk.prev_frame;
  hmsg->read_frame.next_frame = on_disk.next_frame;
  if (!AddFreeFrame(area, hmsg->foRead, hmsg->read_frame)) return false;
  hmsg->old_frame_freed = true;
  return true;
}

// A write into a stored message's frame goes in only while that frame
// still holds the message: the message's IndexRecord (found by UID, the
// number may have moved) must name the frame `at` and it must be a stored
// message.  Another program may have killed or replaced the message since
// the open (ERR_DELETED: its frame went to the free chain, and may hold
// another message by now), or be replacing it now (ERR_SHARING).  The
// frame's header on disk goes to *on_disk: its links are current.
bool FrameStillHoldsMessage(AreaHandle* area, NativeMsg* hmsg, int32_t at, FrameHeader* on_disk) {
  uint32_t number;
  IndexRecord record;
  if (!LocateOwnRecord(area, hmsg, &number, &record)) {
    SetError(ERR_DELETED);
    return false;
  }
  if (record.idxofs == NULL_FRAME) {
    SetError(ERR_SHARING);
    return false;
  }
  if (record.idxofs != at) {
    SetError(ERR_DELETED);
    return false;
  }
  if (!ReadFrameHeader(area, at, on_disk)) return false;
  if (on_disk->frame_type != FRAME_TYPE_MSG) {
    SetError(on_disk->frame_type == FRAME_TYPE_UPDATE ? ERR_SHARING : ERR_BAD_FILE);
    return false;
  }
  if (hmsg->msg_uid == 0) hmsg->msg_uid = record.umsgid;
  return true;
}

// A rewrite in place writes into the frame it opened.
bool CheckRewriteTarget(AreaHandle* area, NativeMsg* hmsg) {
  FrameHeader on_disk;
  if (!FrameStillHoldsMessage(area, hmsg, hmsg->foRead, &on_disk)) return false;
  hmsg->read_frame = on_disk;
  return true;
}

// The frame step of the first write, inside the exclusive section.
bool PrepareWriteFrame(AreaHandle* area, NativeMsg* hmsg, uint32_t total_text_length,
                       uint32_t control_length) {
  Bvd* const HBvd = BvdOf(area);
  BV_ASSERT(HBvd->fHaveExclusive);
  const uint64_t total = uint64_t{total_text_length} + kMessageHeaderSize + control_length;
  if (hmsg->open_mode != MODE_CREATE) {
    // Rewrite in place: the frame, its lengths and links stay as they are.
    if (!CheckRewriteTarget(area, hmsg)) return false;
    if (total > hmsg->read_frame.msg_length) {
      SetError(ERR_TOO_BIG);
      return false;
    }
    hmsg->foWrite = hmsg->foRead;
    hmsg->write_frame = hmsg->read_frame;
    hmsg->text_written = 0;
    return true;
  }
  if (total > kLargestMessage) {
    SetError(ERR_TOO_BIG);
    return false;
  }
  const uint32_t dwTotal = static_cast<uint32_t>(total);
  if (IsReplacement(hmsg)) {
    // Messages before it may have been removed since the create-open: its
    // number is found again by its UID, so that the position cache learns
    // its new frame under the number it has now.
    uint32_t number;
    IndexRecord record;
    LocateOwnRecord(area, hmsg, &number, &record);
    if (!FreeReplacedFrame(area, hmsg)) return false;
  }
  uint32_t dwFrameLen = 0;
  if (!AllocateFrame(area, dwTotal, &hmsg->foWrite, &dwFrameLen)) {
    hmsg->foWrite = NULL_FRAME;
    if (IsReplacement(hmsg)) {
      // No room for the new version (a full disk): the old message goes
      // back in its place rather than out of the area, so that a failed
      // replacement loses nothing.  Only when even that fails does it
      // leave the area as if it were killed.
      const uint16_t reason = last_error;
      if (!ReclaimOldFrame(area, hmsg)) RemoveReplacedMessage(area, hmsg);
      SetError(reason);
    }
    return false;
  }
  BV_ASSERT(dwFrameLen==0 || dwFrameLen >= dwTotal);
  OwnRecord own;
  if (!LinkNewFrame(area, hmsg, dwTotal, control_length, dwFrameLen, &own)) {
    // Give the frame back and put the old message back where it was, so
    // that a later write starts again from a sound area.
    const uint16_t reason = last_error;
    FrameHeader unused;
    unused.frame_length = dwFrameLen != 0 ? dwFrameLen : dwTotal;
    AddFreeFrame(area, hmsg->foWrite, unused);
    hmsg->foWrite = NULL_FRAME;
    if (IsReplacement(hmsg)) ReclaimOldFrame(area, hmsg);
    SetError(reason);
    return false;
  }
  if (!IsReplacement(hmsg)) RecordNewFrame(area, hmsg, &own);
  hmsg->frame_busy = true;
  hmsg->replacement_pending = false;
  hmsg->text_written = 0;
  return true;
}

// Marks message n as being replaced: its IndexRecord loses its frame and
// hash, its frame becomes FRAME_TYPE_UPDATE.
bool PrepareReplacement(AreaHandle* area, NativeMsg* hmsg, uint32_t msg_number) {
  IndexCache* hix = BvdOf(area)->hix;
  IndexRecord record;
  if (!IndexGet(hix, msg_number, &record)) return false;
  if (record.idxofs == NULL_FRAME) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  FrameHeader frame;
  if (!ReadFrameHeader(area, record.idxofs, &frame)) return false;
  switch (frame.frame_type) {
    case FRAME_TYPE_MSG:
      break;
    case FRAME_TYPE_UPDATE:
      SetError(ERR_SHARING);  // another program is replacing it
      return false;
    case FRAME_TYPE_FREE:
      SetError(ERR_DELETED);
      return false;
    default:
      SetError(ERR_BAD_FILE);
      return false;
  }
  hmsg->foRead = record.idxofs;
  hmsg->read_frame = frame;
  hmsg->msg_uid = record.umsgid;
  hmsg->replaced_record = record;
  if (!IndexSet(hix, msg_number, IndexRecord{NULL_FRAME, record.umsgid, kPendingHash})) return false;
  hmsg->read_frame.frame_type = FRAME_TYPE_UPDATE;
  if (!WriteFrameHeader(area, hmsg->foRead, hmsg->read_frame)) {
    const uint16_t reason = last_error;
    IndexSet(hix, msg_number, record);
    SetError(reason);
    return false;
  }
  hmsg->replacement_pending = true;
  return true;
}

// A new message takes the next UID and a placeholder IndexRecord behind the
// last one.
bool AssignNewMessage(AreaHandle* area, NativeMsg* hmsg) {
  Bvd* const HBvd = BvdOf(area);
  hmsg->msg_uid = HBvd->uid;
  HBvd->uid += 1;
  return IndexSet(HBvd->hix, hmsg->msg_num, IndexRecord{NULL_FRAME, hmsg->msg_uid, kPendingHash});
}

// The MessageHeader as it goes to the file: with the message's UID.
void EncodeStoredHeader(const NativeMsg* hmsg, const MessageHeader& header, uint8_t out[kMessageHeaderSize]) {
  MessageHeader stored = header;  // the caller's buffer stays as it was
  if (hmsg->msg_uid != 0) {
    stored.attributes |= ATTR_UID_STORED;
    stored.stored_uid = hmsg->header_uid != 0 ? hmsg->header_uid : hmsg->msg_uid;
  } else {
    stored.attributes &= ~ATTR_UID_STORED;
    stored.stored_uid = 0;
  }
  EncodeMessageHeader(stored, out);
}

bool WriteHeader(AreaHandle* area, NativeMsg* hmsg, DataWriter* writer, const MessageHeader& header) {
  uint8_t bytes[kMessageHeaderSize];
  EncodeStoredHeader(hmsg, header, bytes);
  const int64_t at = int64_t{hmsg->foWrite} + BvdOf(area)->sz_bvhdr;
  return writer->WriteAt(at, bytes, sizeof bytes);
}

// Control information goes in with the first successful call only.
bool WriteControl(AreaHandle* area, NativeMsg* hmsg, DataWriter* writer, const uint8_t* control,
                  uint32_t control_length) {
  if (hmsg->written) return true;
  const uint32_t n = control_length < hmsg->write_frame.clen ? control_length : hmsg->write_frame.clen;
  if (n == 0) return true;
  const int64_t at = int64_t{hmsg->foWrite} + BvdOf(area)->sz_bvhdr + kMessageHeaderSize;
  return writer->WriteAt(at, control, n);
}

// Text beyond the room the first call fixed is dropped without an error.
bool WriteText(AreaHandle* area, NativeMsg* hmsg, DataWriter* writer, int append, const uint8_t* text,
               uint32_t text_length) {
  const FrameHeader& frame = hmsg->write_frame;
  const uint64_t used = uint64_t{kMessageHeaderSize} + frame.clen;
  uint64_t room = frame.msg_length > used ? frame.msg_length - used : 0;
  int64_t at = int64_t{hmsg->foWrite} + BvdOf(area)->sz_bvhdr + static_cast<int64_t>(used);
  if (append) {
    at += hmsg->text_written;
    room = room > hmsg->text_written ? room - hmsg->text_written : 0;
  }
  const uint32_t n = text_length < room ? text_length : static_cast<uint32_t>(room);
  if (n != 0 && !writer->WriteAt(at, text, n)) return false;
  hmsg->text_written += n;
  return true;
}

// The IndexRecord gets the frame and the hash of the header just written.
bool UpdateIndexRecord(AreaHandle* area, NativeMsg* hmsg, const MessageHeader& header) {
  uint32_t number;
  IndexRecord record;
  if (!LocateOwnRecord(area, hmsg, &number, &record)) return false;
  record.idxofs = hmsg->foWrite;
  record.hash = IndexHash(header);
  return IndexSet(BvdOf(area)->hix, number, record);
}

// The busy frame of a new message becomes a stored message, inside the
// exclusive section.
bool MarkFrameStored(AreaHandle* area, NativeMsg* hmsg) {
  BV_ASSERT(BvdOf(area)->fHaveExclusive);
  FrameHeader frame;
  if (!ReadFrameHeader(area, hmsg->foWrite, &frame)) return false;
  if (frame.frame_type == FRAME_TYPE_UPDATE) {
    frame.frame_type = FRAME_TYPE_MSG;
    if (!WriteFrameHeader(area, hmsg->foWrite, frame)) return false;
  }
  hmsg->frame_busy = false;
  hmsg->write_frame.frame_type = FRAME_TYPE_MSG;
  return true;
}

// What a write call does after its bytes are in the frame: the IndexRecord
// takes the header's hash, and the frame becomes a stored message once its
// text is complete.  Both run in one exclusive section: another program's
// purge or kill moves IndexRecords and writes its loaded copy of the index
// back, which would overwrite or misplace a record set outside it.
bool RecordWrite(AreaHandle* area, NativeMsg* hmsg, const MessageHeader* header, bool complete) {
  bool ok = header == nullptr || UpdateIndexRecord(area, hmsg, *header);
  if (ok && complete) ok = MarkFrameStored(area, hmsg);
  return ok;
}

bool FinishWrite(AreaHandle* area, NativeMsg* hmsg, const MessageHeader* header, bool complete) {
  if (header == nullptr && !complete) return true;
  if (!BeginExclusive(area)) return false;
  bool ok = RecordWrite(area, hmsg, header, complete);
  if (!EndExclusive(area)) ok = false;
  return ok;
}

// The bytes of one write call into the handle's frame, then the IndexRecord
// and the frame type (in the exclusive section the caller holds, or in one
// of their own).  A call that fails leaves the handle as it found it, so
// that the same call made again (also an append) writes the same bytes at
// the same place.
bool WriteParts(AreaHandle* area, NativeMsg* hmsg, int append, const MessageHeader* header,
                const uint8_t* text, uint32_t text_length, const uint8_t* control,
                uint32_t control_length) {
  BV_ASSERT(hmsg->foWrite);
  const uint32_t text_written_before = hmsg->text_written;
  const bool written_before = hmsg->written;
  DataWriter writer(area);
  bool ok = header == nullptr || WriteHeader(area, hmsg, &writer, *header);
  if (ok && control != nullptr) ok = WriteControl(area, hmsg, &writer, control, control_length);
  if (ok && text != nullptr) ok = WriteText(area, hmsg, &writer, append, text, text_length);
  if (ok) ok = writer.Flush();
  if (ok) {
    hmsg->written = true;
    const FrameHeader& frame = hmsg->write_frame;
    const uint64_t text_room = uint64_t{frame.msg_length} - kMessageHeaderSize - frame.clen;
    const bool complete = hmsg->frame_busy && hmsg->text_written >= text_room;
    ok = BvdOf(area)->fHaveExclusive ? RecordWrite(area, hmsg, header, complete)
                                      : FinishWrite(area, hmsg, header, complete);
  }
  if (!ok) {
    hmsg->text_written = text_written_before;
    hmsg->written = written_before;
  }
  return ok;
}

// A new message whose first write call carries all of it: the header, the
// whole control information and text up to the total text length.  Its
// frame is written in one transfer, frame header included, already as a
// stored message, before the frame is linked into the chain: other
// programs reach a frame only through the links, so they never see half
// of it, and no busy mark or later section is needed.
class WholeMessage {
 public:
  WholeMessage() = default;
  WholeMessage(const WholeMessage&) = delete;
  WholeMessage& operator=(const WholeMessage&) = delete;

  // Whether the call carries the whole message and its frame can be had
  // in memory; the message's bytes are laid out behind room for the frame
  // header.
  bool Gather(AreaHandle* area, const NativeMsg* hmsg, const MessageHeader* header, const uint8_t* text,
              uint32_t text_length, uint32_t total_text_length, uint32_t control_length,
              const uint8_t* control) {
    if (hmsg->open_mode != MODE_CREATE || IsReplacement(hmsg) || header == nullptr) return false;
    if (BvdOf(area)->sz_bvhdr != kFrameHeaderSize) return false;
    if (control_length != 0 && control == nullptr) return false;
    if (total_text_length != 0 && (text == nullptr || text_length < total_text_length)) return false;
    const uint64_t total = uint64_t{total_text_length} + kMessageHeaderSize + control_length;
    if (total > kLargestMessage) return false;  // the frame step refuses it
    total_ = static_cast<uint32_t>(total);
    clen_ = control_length;
    const size_t size = kFrameHeaderSize + total_;
    if (size > sizeof local_) {
      bytes_ = AreaRoom(BvdOf(area), size);
      if (bytes_ == nullptr) return false;  // written in pieces, as a message that does not fit
    }
    uint8_t* at = bytes_ + kFrameHeaderSize;
    EncodeStoredHeader(hmsg, *header, at);
    at += kMessageHeaderSize;
    if (control_length != 0) std::memcpy(at, control, control_length);
    at += control_length;
    if (total_text_length != 0) std::memcpy(at, text, total_text_length);
    hash_ = IndexHash(*header);
    return true;
  }

  uint32_t total() const { return total_; }
  uint32_t control_length() const { return clen_; }
  uint32_t hash() const { return hash_; }

  // The frame header and the message at `offset`, one transfer.
  bool WriteFrame(AreaHandle* area, int32_t offset, const FrameHeader& frame) {
    EncodeFrameHeader(frame, bytes_);
    const uint32_t size = static_cast<uint32_t>(kFrameHeaderSize) + total_;
    if (WriteData(area, offset, bytes_, size) != static_cast<int64_t>(size)) {
      SetError(ERR_WRITE);
      return false;
    }
    RememberFrameHeader(area, offset, frame);
    return true;
  }

 private:
  // The area's room for larger messages, grown to `size` when needed.
  static uint8_t* AreaRoom(Bvd* bvd, size_t size) {
    if (size > bvd->gather_size) {
      auto* grown = static_cast<uint8_t*>(AllocateBlock(size));
      if (grown == nullptr) return nullptr;
      ReleaseBlock(bvd->gather);
      bvd->gather = grown;
      bvd->gather_size = size;
    }
    return bvd->gather;
  }

  uint8_t local_[16 * 1024];
  uint8_t* bytes_ = local_;
  uint32_t total_ = 0;
  uint32_t clen_ = 0;
  uint32_t hash_ = 0;
};

// The frame step and the write of a whole new message, inside the
// exclusive section: a frame is found (a reused free frame is taken off the
// free chain first), written whole, then linked; the IndexRecord gets its
// frame and hash.  A frame that could not be written or linked goes back.
bool StoreWholeMessage(AreaHandle* area, NativeMsg* hmsg, WholeMessage* message) {
  Bvd* const HBvd = BvdOf(area);
  BV_ASSERT(HBvd->fHaveExclusive);
  const int32_t end_before = HBvd->end_frame;
  uint32_t dwFrameLen = 0;
  int32_t offset = NULL_FRAME;
  if (!AllocateFrame(area, message->total(), &offset, &dwFrameLen, false)) return false;
  BV_ASSERT(dwFrameLen==0 || dwFrameLen >= message->total());
  hmsg->foWrite = offset;
  OwnRecord own;
  bool inserted = false;
  bool frame_written = false;
  bool ok = PlanNewFrame(area, hmsg, message->total(), message->control_length(), dwFrameLen, FRAME_TYPE_MSG,
                         &inserted, &own);
  if (ok) ok = frame_written = message->WriteFrame(area, offset, hmsg->write_frame);
  if (ok) ok = LinkPlannedFrame(area, hmsg, inserted, true);
  if (!ok) {
    const uint16_t reason = last_error;
    hmsg->foWrite = NULL_FRAME;
    if (dwFrameLen == 0 && !frame_written) {
      HBvd->end_frame = end_before;  // nothing names the frame: the file ends where it did
    } else {
      FrameHeader unused;
      unused.frame_length = dwFrameLen != 0 ? dwFrameLen : message->total();
      AddFreeFrame(area, offset, unused);
    }
    SetError(reason);
    return false;
  }
  hmsg->replacement_pending = false;
  hmsg->frame_busy = false;
  hmsg->text_written = message->total() - kMessageHeaderSize - message->control_length();
  hmsg->written = true;
  // The message is stored; a failed index write fails the call, and a later
  // call with a header writes the record again.
  if (!own.found) return false;
  own.record.idxofs = offset;
  own.record.hash = message->hash();
  return IndexSet(HBvd->hix, own.number, own.record);
}

}  // namespace

// The number and IndexRecord of the handle's message.  Its number falls
// when an earlier message is removed after the open (here or by another
// program), so a record at msg_num that is not this message's is looked
// up again by UID (UIDs increase with the number).  The search reads
// single records and never loads or cuts the index file.
bool LocateOwnRecord(AreaHandle* area, NativeMsg* hmsg, uint32_t* number, IndexRecord* record) {
  IndexCache* hix = BvdOf(area)->hix;
  if (IndexGet(hix, hmsg->msg_num, record) && SameMessage(hmsg, *record)) {
    *number = hmsg->msg_num;
    return true;
  }
  if (hmsg->msg_uid != 0) {
    // Records behind num_msg are no messages (and may lie beyond the file).
    uint32_t low = 1;
    uint32_t high = hmsg->msg_num < area->num_msg ? hmsg->msg_num : area->num_msg;
    while (low <= high) {
      const uint32_t mid = low + (high - low) / 2;
      if (!IndexGet(hix, mid, record)) break;
      if (record->umsgid == hmsg->msg_uid) {
        *number = mid;
        hmsg->msg_num = mid;
        return true;
      }
      if (record->umsgid < hmsg->msg_uid) {
        low = mid + 1;
      } else {
        high = mid - 1;
      }
    }
  }
  SetError(ERR_NOT_FOUND);
  return false;
}

bool PublishFrame(NativeMsg* hmsg) {
  if (!hmsg->frame_busy) return true;
  // Other programs rewrite this frame's header to change its links, inside
  // their exclusive sections: the type changes inside one as well.
  return FinishWrite(hmsg->common.area, hmsg, nullptr, true);
}

bool PurgeDue(const AreaHandle* area) {
  const Bvd* const Bvd = BvdOf(area);
  return Bvd->max_msg != 0 && area->num_msg >= Bvd->max_msg && area->num_msg > Bvd->skip_msg;
}

bool PurgeOldMessages(AreaHandle* area) {
  Bvd* const Bvd = BvdOf(area);
  BV_ASSERT(Bvd->fHaveExclusive);
  const uint32_t skip = Bvd->skip_msg;
  if (!PurgeDue(area)) return true;
  if (!IndexBegin(Bvd->hix)) return false;

  // Remove message skip + 1 until there is room for one more.  The removed
  // frames go to the free chain; the message chain is mended once, below.
  bool ok = true;
  bool took_frame = false;
  uint32_t count = 0;
  int32_t new_first = NULL_FRAME;
  int32_t link = NULL_FRAME;  // the frame before the removed run
  while (area->num_msg >= Bvd->max_msg && area->num_msg > skip) {
    IndexRecord record;
    FrameHeader frame;
    if (!IndexGet(Bvd->hix, skip + 1, &record) || !HasFrame(record) ||
        !ReadFrameHeader(area, record.idxofs, &frame) || !IsPurgeable(frame) ||
        !AddFreeFrame(area, record.idxofs, frame)) {
      ok = false;
      break;
    }
    area->num_msg -= 1;
    area->high_msg -= 1;
    took_frame = true;
    new_first = frame.next_frame;
    if (link == NULL_FRAME) link = frame.prev_frame;
    if (!IndexRemove(Bvd->hix, skip + 1, nullptr, false, nullptr)) {
      ok = false;
      break;
    }
    count += 1;
  }

  // Mend the chain around the removed run, also after a failed loop.
  if (took_frame) {
    if (skip == 0) {
      Bvd->foFirst = new_first;
      link = NULL_FRAME;
    } else if (link != NULL_FRAME && !WriteNextLink(area, link, new_first)) {
      ok = false;
    }
    if (new_first != NULL_FRAME) {
      if (!WritePrevLink(area, new_first, link)) ok = false;
    } else {
      Bvd->foLast = link;
    }
  }

  // current_msg still counts in the numbering from before the purge.
  const uint32_t current = area->current_msg;
  if (current == skip + count + 1) {
    Bvd->foPrevMsg = (skip == 0 || area->num_msg == 0) ? NULL_FRAME : MessageFrameOffset(area, skip);
  } else if (current == skip) {
    Bvd->foNextMsg = new_first;
  }
  if (current > skip) {
    if (current <= skip + count) {
      MakeCurrentOrRewind(area, skip);  // the current message was purged
    } else {
      area->current_msg = current - count;
    }
  }
  if (area->num_msg == 0) {
    Bvd->foFirst = NULL_FRAME;
    Bvd->foLast = NULL_FRAME;
    Bvd->foNextMsg = NULL_FRAME;
    Bvd->foPrevMsg = NULL_FRAME;
    Bvd->foCurMsg = NULL_FRAME;
  }
  if (!IndexEnd(Bvd->hix)) ok = false;
  return ok;
}

bool CreateOpen(AreaHandle* area, NativeMsg* hmsg, uint32_t msg_number) {
  if (!BeginExclusive(area)) return false;
  if (msg_number > area->num_msg) msg_number = 0;
  const bool is_new = msg_number == 0;
  const bool purge_due = is_new && PurgeDue(area);
  bool ok = !is_new || PurgeOldMessages(area);
  if (ok) {
    hmsg->msg_num = is_new ? area->num_msg + 1 : msg_number;
    ok = is_new ? AssignNewMessage(area, hmsg) : PrepareReplacement(area, hmsg, msg_number);
  }
  if (ok && is_new) {
    // The number is taken from this moment, before anything is written.
    area->num_msg += 1;
    area->high_msg += 1;
  }
  // Under LockArea a new number changes nothing but the BaseHeader, which
  // may then wait for the next section end; after a purge it goes at once.
  const bool header_may_wait = is_new && !purge_due;
  if (!(header_may_wait ? EndExclusiveHeaderMayWait(area) : EndExclusive(area))) {
    // A replacement that cannot be opened must not stay marked busy.
    if (ok && hmsg->replacement_pending) {
      const uint16_t reason = last_error;
      RestoreUnwrittenReplacement(hmsg);
      SetError(reason);
    }
    ok = false;
  }
  return ok;
}

bool RestoreUnwrittenReplacement(NativeMsg* hmsg) {
  AreaHandle* area = hmsg->common.area;
  if (!BeginExclusive(area)) return false;
  bool ok = !hmsg->old_frame_freed || ReclaimOldFrame(area, hmsg);
  FrameHeader frame;
  if (ok) ok = ReadFrameHeader(area, hmsg->foRead, &frame);
  if (ok && frame.frame_type == FRAME_TYPE_UPDATE) {
    // Only the type changes: the links on disk are current, ours may not be.
    frame.frame_type = FRAME_TYPE_MSG;
    ok = WriteFrameHeader(area, hmsg->foRead, frame);
  }
  if (ok) {
    uint32_t number;
    IndexRecord record;
    ok = LocateOwnRecord(area, hmsg, &number, &record);
    if (ok && record.idxofs == NULL_FRAME) {
      record.idxofs = hmsg->replaced_record.idxofs;
      record.hash = hmsg->replaced_record.hash;
      ok = IndexSet(BvdOf(area)->hix, number, record);
    }
  }
  if (ok) hmsg->replacement_pending = false;
  if (!EndExclusive(area)) ok = false;
  return ok;
}

int WriteMessage(MsgHandle* handle, int append, MessageHeader* header, const uint8_t* text,
                 uint32_t text_length, uint32_t total_text_length, uint32_t control_length,
                 const uint8_t* control) {
  if (!CheckMessage(handle)) return -1;
  NativeMsg* const hmsg = AsNative(handle);
  AreaHandle* const area = handle->area;
  if (hmsg->open_mode != MODE_CREATE && hmsg->open_mode != MODE_REWRITE &&
      hmsg->open_mode != MODE_READ_REWRITE) {
    SetError(ERR_ACCESS);
    return -1;
  }
  if (static_cast<int32_t>(control_length) < 0) control_length = 0;
  if (static_cast<int32_t>(total_text_length) < 0) total_text_length = 0;
  if (text_length == 0) text = nullptr;
  if (control_length == 0) control = nullptr;

  if (hmsg->foWrite == NULL_FRAME) {
    if (header == nullptr) {
      SetError(ERR_BAD_ARG);
      return -1;
    }
    if (ReplacedMessageGone(hmsg)) {
      SetError(ERR_DELETED);
      return -1;
    }
  }
  if (hmsg->open_mode != MODE_CREATE) {
    // A rewrite in place writes into a stored message's frame, which other
    // programs may free at any moment (a kill, the purge, a replacement):
    // the whole call runs in one exclusive section that first makes sure
    // the frame still holds the message.  The frame of MODE_CREATE is this
    // handle's alone (busy) until it is published, so its bytes go in
    // outside.
    if (!BeginExclusive(area)) return -1;
    bool ok = hmsg->foWrite == NULL_FRAME ? PrepareWriteFrame(area, hmsg, total_text_length, control_length)
                                          : CheckRewriteTarget(area, hmsg);
    if (ok) ok = WriteParts(area, hmsg, append, header, text, text_length, control, control_length);
    if (!EndExclusive(area)) ok = false;
    return ok ? 0 : -1;
  }
  if (hmsg->foWrite == NULL_FRAME) {
    WholeMessage message;
    if (message.Gather(area, hmsg, header, text, text_length, total_text_length, control_length, control)) {
      if (!BeginExclusive(area)) return -1;
      bool ok = StoreWholeMessage(area, hmsg, &message);
      if (!EndExclusive(area)) ok = false;
      return ok ? 0 : -1;
    }
    if (!BeginExclusive(area)) return -1;
    bool ok = PrepareWriteFrame(area, hmsg, total_text_length, control_length);
    if (!EndExclusive(area)) ok = false;
    if (!ok) return -1;
  } else if (!hmsg->frame_busy) {
    // The message is stored whole: other programs may kill or purge it and
    // store another message in its frame.  Like a rewrite in place, a
    // further call runs in one exclusive section that first makes sure the
    // frame still holds this message.
    if (!BeginExclusive(area)) return -1;
    FrameHeader on_disk;
    bool ok = FrameStillHoldsMessage(area, hmsg, hmsg->foWrite, &on_disk) &&
              WriteParts(area, hmsg, append, header, text, text_length, control, control_length);
    if (!EndExclusive(area)) ok = false;
    return ok ? 0 : -1;
  }
  return WriteParts(area, hmsg, append, header, text, text_length, control, control_length) ? 0 : -1;
}

void SetHeaderUid(MsgHandle* msg, uint32_t uid) { AsNative(msg)->header_uid = uid; }

}  // namespace brevel::native
