// In-memory records of the native back-end: the per-area Bvd record and
// the native message handle.  Field names follow the format's own: fo for
// a frame offset, f for a flag, dw for a 32-bit count.
#ifndef BREVEL_NATIVE_BV_TYPES_H_
#define BREVEL_NATIVE_BV_TYPES_H_

#include <cstdint>

#include "core/brevel.h"
#include "native/bv_format.h"
#include "platform/file_view.h"

namespace brevel::native {

struct IndexCache;
struct NativeMsg;

// One per open native area, at AreaHandle::backend_data.  The AreaHandle
// keeps num_msg, high_msg, high_water and current_msg.
struct Bvd {
  uint16_t len = 0;
  uint16_t sz_bvhdr = 0;
  uint32_t max_msg = 0;
  uint16_t keep_days = 0;
  uint16_t skip_msg = 0;  // low 16 bits of the stored value
  uint32_t uid = 0;       // next UID to give
  int32_t foFirst = NULL_FRAME;
  int32_t foLast = NULL_FRAME;
  int32_t free_frame = NULL_FRAME;
  int32_t last_free_frame = NULL_FRAME;
  int32_t end_frame = 0;
  // Current position cache: frames of messages current_msg + 1, - 1 and
  // current_msg itself.
  int32_t foNextMsg = NULL_FRAME;
  int32_t foPrevMsg = NULL_FRAME;
  int32_t foCurMsg = NULL_FRAME;
  // The cached frames may not be those of the numbers they stand for:
  // another program changed the area and the current message could not be
  // found again.  Until an open fills the position anew, every frame is
  // taken from the index.
  bool position_stale = false;
  bool fHaveExclusive = false;
  // The BaseHeader this process last read or wrote at offset 0, when
  // known: an exclusive section that changed nothing in it writes nothing,
  // and inside LockArea (no other program changes the file meanwhile) a
  // section starts from memory instead of reading it again.
  BaseHeader header_on_disk;
  bool header_on_disk_known = false;
  // Under LockArea a section changed the BaseHeader in memory only (the
  // create-open of a new message): memory is newer than the file, and the
  // next section end or the last UnlockArea writes it.
  bool header_write_waits = false;
  // Under LockArea, a writable view of the file's first page, through
  // which the BaseHeader goes to the file without a system call each time
  // (made by header_view_env at the first write-back, given back at the
  // last UnlockArea); header_view_refused: the Env made none this time.
  uint8_t* header_view = nullptr;
  platform::Env* header_view_env = nullptr;
  bool header_view_refused = false;
  // The frame headers this process last wrote while it held the area alone
  // (LockArea), the newest in slot known_newest: changing a link of such a
  // frame needs no read of it first.  A link change writes the neighbour's
  // header after the new frame's, so two are kept.
  int32_t foKnownFrame[2] = {NULL_FRAME, NULL_FRAME};
  FrameHeader known_frame[2];
  uint8_t known_newest = 0;
  // Room for a message written whole that is larger than the writer's own
  // (bv_write), kept for the next one until the area is closed.
  uint8_t* gather = nullptr;
  size_t gather_size = 0;
  // The read window of a locked area (bv_data): the file's bytes from
  // window_start on, window_length of them.
  uint8_t* window = nullptr;
  int64_t window_start = 0;
  uint32_t window_length = 0;
  // Views of the data file (bv_data), through which reads need no system
  // call and still see every change as it is made.
  platform::FileView view;
  uint16_t lock_depth = 0;
  uint16_t area_lock_depth = 0;
  int data_fd = -1;
  int index_fd = -1;
  AreaHandle* next_area = nullptr;   // open_areas link
  NativeMsg* open_msgs = nullptr;    // newest first
  IndexCache* hix = nullptr;
};

// A native message handle.  `common` must stay the first member: the
// library passes &common as the MsgHandle.
struct NativeMsg {
  MsgHandle common;
  uint32_t text_pos = 0;
  uint32_t msg_num = 0;
  int32_t foRead = NULL_FRAME;
  FrameHeader read_frame;
  int32_t foWrite = NULL_FRAME;
  FrameHeader write_frame;
  uint32_t msg_uid = 0;
  // When not 0, the UID the stored header carries instead of msg_uid (see
  // SetHeaderUid); the IndexRecord keeps msg_uid.
  uint32_t header_uid = 0;
  uint32_t text_written = 0;
  uint16_t open_mode = 0;
  bool written = false;
  NativeMsg* next_open = nullptr;
  // A replacement opened but not yet given its frame: what its IndexRecord
  // held before the create-open, so that closing it unwritten restores it.
  bool replacement_pending = false;
  // The old frame of a replacement has gone to the free chain (the frame
  // step must never free it twice).
  bool old_frame_freed = false;
  IndexRecord replaced_record;
  // The frame written by MODE_CREATE stays marked busy (FRAME_TYPE_UPDATE)
  // until its whole text is in, so that readers never see half a message.
  bool frame_busy = false;
};

inline Bvd* BvdOf(const AreaHandle* area) { return static_cast<Bvd*>(area->backend_data); }
inline NativeMsg* AsNative(MsgHandle* msg) { return reinterpret_cast<NativeMsg*>(msg); }
inline MsgHandle* AsHandle(NativeMsg* msg) { return &msg->common; }

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_TYPES_H_
