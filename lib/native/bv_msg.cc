// Opening and closing messages of a native area, and the area's current
// position that opening moves.
#include "native/bv_msg.h"

#include <new>

#include "core/library.h"
#include "native/bv_area.h"
#include "native/bv_data.h"
#include "native/bv_help.h"
#include "native/bv_idx.h"
#include "native/bv_lock.h"
#include "native/bv_write.h"

namespace brevel::native {
namespace {

// CURRENT_MSG, PREVIOUS_MSG and NEXT_MSG against current_msg, in 32-bit
// wrap-around arithmetic: PREVIOUS_MSG before the first message is
// 0xFFFFFFFF, beyond every message.
uint32_t ResolveNumber(const AreaHandle* area, uint32_t msg_number) {
  switch (msg_number) {
    case CURRENT_MSG:
      return area->current_msg;
    case PREVIOUS_MSG:
      return area->current_msg - 1;
    case NEXT_MSG:
      return area->current_msg + 1;
    default:
      return msg_number;
  }
}

// A message frame that can be read: links inside the file and a type that
// holds a message.  Free and busy frames get their own codes.
bool CheckMessageFrame(const Bvd* bvd, const FrameHeader& frame) {
  if (frame.next_frame > bvd->end_frame || frame.prev_frame > bvd->end_frame) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  switch (frame.frame_type) {
    case FRAME_TYPE_MSG:
      return true;
    case FRAME_TYPE_FREE:
      SetError(ERR_DELETED);
      return false;
    case FRAME_TYPE_UPDATE:
      SetError(ERR_SHARING);  // another program is replacing it
      return false;
    default:
      SetError(ERR_BAD_FILE);
      return false;
  }
}

// Tries at reading a frame whose bounds another program has moved meanwhile.
constexpr int kFrameReadTries = 4;

// Reads and checks the frame of a message at `offset`.  Reading takes no
// lock, so a frame that does not read as a message may be one another
// program is writing or linking right now (busy rather than damaged), or
// one it wrote after this process last took the BaseHeader: its offset or
// links then lie past the end_frame memory still has.  Such a frame is
// read again against the end_frame the file has once no other program is
// changing the area; only a frame that fails against that is damaged.
bool ReadMessageFrame(AreaHandle* area, int32_t offset, FrameHeader* frame) {
  const Bvd* bvd = BvdOf(area);
  for (int attempt = 1;; ++attempt) {
    if (ReadMessageFrameHeader(area, offset, frame) && CheckMessageFrame(bvd, *frame)) return true;
    if (last_error != ERR_BAD_FILE || attempt == kFrameReadTries || !TakeGrownEndFrame(area)) return false;
  }
}

// Opens existing message n and makes it current.  Number 0 rewinds.
bool OpenExisting(AreaHandle* area, NativeMsg* msg, uint32_t msg_number) {
  Bvd* bvd = BvdOf(area);
  if (msg_number == 0) {
    RewindPosition(area);
    SetError(ERR_NOT_FOUND);
    return false;
  }
  if (msg_number > area->num_msg) {
    SetError(ERR_NOT_FOUND);
    return false;
  }
  msg->msg_num = msg_number;
  int32_t offset = NULL_FRAME;
  if (msg->open_mode == MODE_READ) {
    offset = MessageFrameOffset(area, msg_number);
  } else {
    // A message opened to be rewritten is the one its IndexRecord names,
    // and the handle keeps its UID to find it again when it is written.
    SetError(ERR_NOT_FOUND);
    IndexRecord record;
    if (IndexGet(bvd->hix, msg_number, &record)) {
      offset = record.idxofs;
      msg->msg_uid = record.umsgid;
    }
  }
  if (offset == NULL_FRAME) return false;
  FrameHeader frame;
  if (!ReadMessageFrame(area, offset, &frame)) return false;
  area->current_msg = msg_number;
  bvd->foCurMsg = offset;
  bvd->foPrevMsg = frame.prev_frame;
  bvd->foNextMsg = frame.next_frame;
  bvd->position_stale = false;
  msg->foRead = offset;
  msg->read_frame = frame;
  return true;
}

// Gives back the number of a new message that was never written: its
// IndexRecord goes, whatever its number, and the messages numbered after
// it move down by one as after a kill.  It never had a frame, so the
// chains stay as they are.  Its number is looked up by UID: another
// program's purge may have moved it down since the create-open.  Its UID
// stays used.
bool RetractNewMessage(NativeMsg* msg) {
  AreaHandle* area = msg->common.area;
  if (!BeginExclusive(area)) return false;
  bool ok = true;
  uint32_t number;
  IndexRecord record;
  if (LocateOwnRecord(area, msg, &number, &record) && number <= area->num_msg &&
      record.idxofs == NULL_FRAME) {
    ok = IndexRemove(BvdOf(area)->hix, number, nullptr, false, nullptr);
    if (ok) {
      area->num_msg -= 1;
      area->high_msg -= 1;
      if (area->current_msg > number) area->current_msg -= 1;
    }
  }
  return EndExclusive(area) && ok;
}

void LinkOpenMessage(NativeMsg* msg) {
  Bvd* bvd = BvdOf(msg->common.area);
  msg->next_open = bvd->open_msgs;
  bvd->open_msgs = msg;
}

bool UnlinkOpenMessage(NativeMsg* msg) {
  NativeMsg** link = &BvdOf(msg->common.area)->open_msgs;
  while (*link != nullptr) {
    if (*link == msg) {
      *link = msg->next_open;
      msg->next_open = nullptr;
      return true;
    }
    link = &(*link)->next_open;
  }
  SetError(ERR_BAD_ARG);
  return false;
}

void ReleaseMessage(NativeMsg* msg) {
  msg->common.msg_id = 0;
  msg->common.msg_version = 0;
  msg->~NativeMsg();
  ReleaseBlock(msg);
}

}  // namespace

MsgHandle* OpenMessage(AreaHandle* area, uint16_t mode, uint32_t msg_number) {
  if (!CheckArea(area)) return nullptr;
  void* block = AllocateBlock(sizeof(NativeMsg));
  if (block == nullptr) {
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  NativeMsg* msg = new (block) NativeMsg();
  msg->common.area = area;
  msg->common.msg_id = MSG_ID;
  msg->common.msg_version = MSG_VERSION;
  msg->open_mode = mode;
  // Relative numbers count from the current message as it stands now.
  NoticeOtherChanges(area);
  const uint32_t number = ResolveNumber(area, msg_number);
  const bool opened =
      mode == MODE_CREATE ? CreateOpen(area, msg, number) : OpenExisting(area, msg, number);
  if (!opened) {
    ReleaseMessage(msg);
    return nullptr;
  }
  LinkOpenMessage(msg);
  return AsHandle(msg);
}

int CloseMessage(MsgHandle* handle) {
  if (!CheckMessage(handle)) return -1;
  NativeMsg* msg = AsNative(handle);
  if (msg->frame_busy) {
    // Written with less text than announced: what there is becomes the message.
    if (!PublishFrame(msg)) return -1;
  }
  if (msg->replacement_pending && !msg->written) {
    // Otherwise the old message would stay marked busy for every program.
    if (!RestoreUnwrittenReplacement(msg)) return -1;
  } else if (msg->open_mode == MODE_CREATE && msg->foRead == NULL_FRAME &&
             msg->foWrite == NULL_FRAME && !msg->written) {
    // Only a message without a frame goes back: one that got its frame
    // before a later write failed is in the chain and stays counted.
    if (!RetractNewMessage(msg)) return -1;
  }
  UnlinkOpenMessage(msg);
  ReleaseMessage(msg);
  return 0;
}

void DiscardOpenMessages(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  while (bvd->open_msgs != nullptr) {
    NativeMsg* msg = bvd->open_msgs;
    bvd->open_msgs = msg->next_open;
    ReleaseMessage(msg);
  }
}

uint32_t MessageUid(MsgHandle* handle) {
  NativeMsg* msg = AsNative(handle);
  if (msg->msg_uid != 0 || msg->foRead == NULL_FRAME) return msg->msg_uid;
  // A message opened for reading through the position cache: its
  // IndexRecord when that still names its frame, else the UID its stored
  // header carries.
  AreaHandle* area = handle->area;
  const Bvd* bvd = BvdOf(area);
  IndexRecord record;
  if (msg->msg_num <= area->num_msg && IndexGet(bvd->hix, msg->msg_num, &record) &&
      record.idxofs == msg->foRead) {
    msg->msg_uid = record.umsgid;
    return msg->msg_uid;
  }
  uint8_t bytes[kMessageHeaderSize];
  const int64_t at = int64_t{msg->foRead} + bvd->sz_bvhdr;
  if (ReadData(area, at, bytes, sizeof bytes) == static_cast<int64_t>(sizeof bytes)) {
    const MessageHeader stored = DecodeMessageHeader(bytes);
    if ((stored.attributes & ATTR_UID_STORED) != 0) msg->msg_uid = stored.stored_uid;
  }
  return msg->msg_uid;
}

bool CheckReadable(MsgHandle* handle) {
  if (!CheckMessage(handle)) return false;
  const uint16_t mode = AsNative(handle)->open_mode;
  if (mode != MODE_READ && mode != MODE_READ_REWRITE) {
    SetError(ERR_ACCESS);
    return false;
  }
  return true;
}

}  // namespace brevel::native
