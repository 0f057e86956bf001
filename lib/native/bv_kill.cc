// Deleting a message of a native area: its neighbours are linked to each
// other, its IndexRecord goes, and its frame joins the free chain.
#include "native/bv_kill.h"

#include "core/library.h"
#include "native/bv_help.h"
#include "native/bv_idx.h"
#include "native/bv_lock.h"
#include "native/bv_types.h"

namespace brevel::native {
namespace {

// The file writes of a removal, in their order; the first failure stops
// them and nothing already written is undone.
bool RemoveMessage(AreaHandle* area, uint32_t msg_number, int32_t offset,
                   const FrameHeader& header) {
  if (header.prev_frame != NULL_FRAME &&
      !WriteNextLink(area, header.prev_frame, header.next_frame)) {
    return false;
  }
  if (header.next_frame != NULL_FRAME &&
      !WritePrevLink(area, header.next_frame, header.prev_frame)) {
    return false;
  }
  if (!IndexRemove(BvdOf(area)->hix, msg_number, nullptr, true, &header)) return false;
  return AddFreeFrame(area, offset, header);
}

}  // namespace

int KillMessage(AreaHandle* area, uint32_t msg_number) {
  if (!CheckArea(area)) return -1;
  NoticeOtherChanges(area);
  if (msg_number == 0 || msg_number > area->num_msg) {
    SetError(ERR_NOT_FOUND);
    return -1;
  }
  if (!BeginExclusive(area)) return -1;
  // The section re-read the counts: another process may have removed
  // messages since, and the number may no longer exist.  The frame is the
  // one the index names now, never one this process cached before: the
  // numbers may have moved under it.
  bool removed = false;
  if (msg_number > area->num_msg) {
    SetError(ERR_NOT_FOUND);
  } else {
    int32_t offset;
    FrameHeader header;
    removed = IndexedMessageFrame(area, msg_number, &offset, &header) &&
              RemoveMessage(area, msg_number, offset, header);
  }
  const bool ended = EndExclusive(area);
  return removed && ended ? 0 : -1;
}

}  // namespace brevel::native
