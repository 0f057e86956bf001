// Message numbers and UIDs of a native area, the high-water mark (held as
// a UID) and the limits kept in the BaseHeader.
#include "native/bv_uid.h"

#include "core/library.h"
#include "native/bv_idx.h"
#include "native/bv_lock.h"
#include "native/bv_types.h"

namespace brevel::native {
namespace {

constexpr uint32_t kLeaveUnchanged = 0xFFFFFFFFu;

// UID of message n from its IndexRecord; false with last_error set when n
// is no message or the record cannot be had.
bool RecordUid(AreaHandle* area, uint32_t msg_number, uint32_t* uid) {
  if (msg_number == 0 || msg_number > area->num_msg) {
    SetError(ERR_NOT_FOUND);
    return false;
  }
  IndexRecord record;
  if (!IndexGet(BvdOf(area)->hix, msg_number, &record)) return false;
  *uid = record.umsgid;
  return true;
}

}  // namespace

// Binary search of the index; the UIDs of messages 1 to num_msg strictly
// increase.  Records behind num_msg (blank ones) are no messages and are
// not searched.
uint32_t SearchUid(AreaHandle* area, uint32_t uid, uint16_t lookup_mode) {
  IndexCache* hix = BvdOf(area)->hix;
  uint32_t count = IndexByteCount(hix) / kIndexRecordSize;
  if (count > area->num_msg) count = area->num_msg;
  if (count == 0) {
    SetError(ERR_NOT_FOUND);
    return 0;
  }
  uint32_t lo = 1;
  uint32_t hi = count;
  uint32_t mid = 0;
  IndexRecord record{0, 0, 0};
  while (lo <= hi) {
    mid = lo + (hi - lo) / 2;
    if (!IndexGet(hix, mid, &record)) {
      SetError(ERR_BAD_FILE);
      return 0;
    }
    if (record.umsgid == uid) return mid;
    if (uid > record.umsgid) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  // No exact match: mid and record are the last message examined, next to
  // where the UID would be.
  uint32_t result = 0;
  if (lookup_mode == LOOKUP_NEXT_LOWER) {
    result = record.umsgid < uid ? mid : mid - 1;
  } else if (lookup_mode == LOOKUP_NEXT_HIGHER) {
    if (uid >= BvdOf(area)->uid) {
      result = 0;  // no message has this UID or a higher one
    } else if (record.umsgid > uid || mid == count) {
      result = mid;
    } else {
      result = mid + 1;
    }
  }
  if (result == 0) SetError(ERR_NOT_FOUND);
  return result;
}

uint32_t NumberToUid(AreaHandle* area, uint32_t msg_number) {
  if (!CheckArea(area)) return 0;
  NoticeOtherChanges(area);
  uint32_t uid = 0;
  return RecordUid(area, msg_number, &uid) ? uid : 0;
}

uint32_t UidToNumber(AreaHandle* area, uint32_t uid, uint16_t lookup_mode) {
  if (!CheckArea(area)) return 0;
  if (uid == 0) {
    SetError(ERR_NOT_FOUND);
    return 0;
  }
  // The index is loaded for num_msg records: the count another program
  // left, not the one of this handle's last change.
  NoticeOtherChanges(area);
  IndexCache* hix = BvdOf(area)->hix;
  if (!IndexBegin(hix)) return 0;
  const uint32_t result = SearchUid(area, uid, lookup_mode);
  if (!IndexEnd(hix)) return 0;
  return result;
}

uint32_t GetHighWater(AreaHandle* area) {
  if (!CheckArea(area)) return 0xFFFFFFFFu;
  return UidToNumber(area, area->high_water, LOOKUP_NEXT_LOWER);
}

int SetHighWater(AreaHandle* area, uint32_t msg_number) {
  if (!CheckArea(area)) return -1;
  NoticeOtherChanges(area);
  if (msg_number > area->high_msg) {
    SetError(ERR_NOT_FOUND);
    return -1;
  }
  if (!BeginExclusive(area)) return -1;
  bool changed = true;
  uint32_t uid = 0;
  if (msg_number != 0 && !RecordUid(area, msg_number, &uid)) {
    // A number gone since the header was re-read clears the mark; an index
    // that cannot be read must not.
    changed = last_error == ERR_NOT_FOUND;
    uid = 0;
  }
  if (changed) area->high_water = uid;
  if (!EndExclusive(area)) return -1;
  return changed ? 0 : -1;
}

uint32_t GetNextUid(AreaHandle* area) {
  if (!CheckArea(area)) return 0;
  return BvdOf(area)->uid;
}

bool SetNativeAreaLimits(AreaHandle* area, uint32_t max_msg, uint32_t skip_msg,
                         uint32_t keep_days) {
  if (!CheckArea(area)) return false;
  Bvd* bvd = BvdOf(area);
  const bool same_max = max_msg == kLeaveUnchanged || max_msg == bvd->max_msg;
  const bool same_skip = skip_msg == kLeaveUnchanged || skip_msg == bvd->skip_msg;
  const bool same_keep = keep_days == kLeaveUnchanged || keep_days == bvd->keep_days;
  if (same_max && same_skip && same_keep) return true;
  if (!BeginExclusive(area)) return false;
  // Values compared as the header keeps them: skip_msg and keep_days in 16
  // bits (a value with high bits set is a change and keeps its low half).
  if (max_msg != kLeaveUnchanged) bvd->max_msg = max_msg;
  if (skip_msg != kLeaveUnchanged) bvd->skip_msg = static_cast<uint16_t>(skip_msg);
  if (keep_days != kLeaveUnchanged) bvd->keep_days = static_cast<uint16_t>(keep_days);
  return EndExclusive(area);
}

}  // namespace brevel::native
