// Coordination with other processes that use the same area: the
// byte-range lock on byte 0 of the data file, the exclusive section in
// which every change is made, and LockArea / UnlockArea, which hold the
// lock and keep the index in memory across a batch of changes.
#include "native/bv_lock.h"

#include <cstring>

#include "core/library.h"
#include "native/bv_area.h"
#include "native/bv_data.h"
#include "native/bv_help.h"
#include "native/bv_idx.h"
#include "native/bv_types.h"
#include "platform/env.h"

namespace brevel::native {
namespace {

using platform::GetEnv;

// Memory takes a BaseHeader read from the file.  One that is not the header
// this process last read or wrote means that another program (or another
// handle of this one) changed the area: the cached position is then found
// again under the new numbering.
void AdoptBaseHeader(AreaHandle* area, const BaseHeader& header, bool changed) {
  Bvd* bvd = BvdOf(area);
  const uint32_t known_uid = bvd->header_on_disk_known ? bvd->header_on_disk.uid : 0;
  LoadBaseHeader(area, header);
  bvd->header_on_disk = header;
  bvd->header_on_disk_known = true;
  bvd->header_write_waits = false;  // memory is the file's again
  if (changed) ReestablishPosition(area, known_uid);
}

// Re-reads the BaseHeader into memory, so that counts and chain ends are
// those another process may have left.
bool RefreshBaseHeader(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  BaseHeader header;
  if (!ReadBaseHeader(area, &header)) {
    bvd->header_on_disk_known = false;
    return false;
  }
  AdoptBaseHeader(area, header, !bvd->header_on_disk_known || !(header == bvd->header_on_disk));
  return true;
}

// Inside LockArea only this process changes the area, and the file holds
// what it last read or wrote: the section needs no fresh copy.
bool HeaderInMemoryIsCurrent(const Bvd* bvd) {
  return bvd->area_lock_depth > 0 && (bvd->header_on_disk_known || bvd->header_write_waits);
}

// The view of the header while the area is held alone, made at the first
// write-back; nullptr when the Env makes none.  Outside LockArea a view
// would cost more than the one write it saves.
uint8_t* HeaderView(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  if (bvd->header_view != nullptr || bvd->header_view_refused) return bvd->header_view;
  // The file holds a whole header (this process read or wrote it), and
  // under the lock nobody shortens it.
  if (!AreaHeldAlone(area) || !bvd->header_on_disk_known) return nullptr;
  platform::Env* env = GetEnv();
  bvd->header_view = env->MapForWriting(bvd->data_fd, 0, kBaseHeaderSize);
  bvd->header_view_env = env;
  bvd->header_view_refused = bvd->header_view == nullptr;
  return bvd->header_view;
}

// Stores the sizeof(Word) bytes at `view + at` (any alignment) with one
// store: a process killed meanwhile leaves all of them or none.
template <typename Word>
void StoreOnce(uint8_t* view, size_t at, const uint8_t* bytes) {
  // An unaligned, volatile type: the compiler keeps it to one access of
  // the word's size.
  typedef Word UnalignedWord __attribute__((aligned(1), may_alias));
  Word value;
  std::memcpy(&value, bytes + at, sizeof value);
  *reinterpret_cast<volatile UnalignedWord*>(view + at) = value;
}

// Puts the encoded header `bytes` into the view where it differs, in an
// order that leaves a header the library accepts after every store: from
// the end of the header towards its start, so end_frame (behind which the
// next writer puts its frames) goes before the ends of the chain and the
// free list, those before the uid; then num_msg and high_msg, which must
// stay equal, in one store; then the header's length field.  A process
// killed between two stores leaves an end_frame that covers every frame it
// wrote, so no later writer puts a frame over one of them; only the change
// it was making is left half done, as a kill between its other writes
// leaves it.
void StoreHeaderInView(uint8_t* view, const uint8_t* bytes) {
  static_assert(kBaseHeaderSize % 4 == 0 && kCountsAt == 4 && kCountsSize == 8);
  for (size_t at = kBaseHeaderSize; at > kCountsAt + kCountsSize;) {
    at -= 4;
    if (std::memcmp(view + at, bytes + at, 4) != 0) StoreOnce<uint32_t>(view, at, bytes);
  }
  if (std::memcmp(view + kCountsAt, bytes + kCountsAt, kCountsSize) != 0) StoreOnce<uint64_t>(view, kCountsAt, bytes);
  if (std::memcmp(view, bytes, 4) != 0) StoreOnce<uint32_t>(view, 0, bytes);
}

// Writes the BaseHeader of memory at offset 0 unless the file already holds
// exactly that header.
bool WriteBackBaseHeader(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  const BaseHeader header = StoreBaseHeader(area);
  if (bvd->header_on_disk_known && header == bvd->header_on_disk) return true;
  uint8_t bytes[kBaseHeaderSize];
  EncodeBaseHeader(header, bytes);
  uint8_t* view = HeaderView(area);
  bvd->header_on_disk_known = false;
  if (view != nullptr) {
    ForgetCachedBytes(bvd, 0, kBaseHeaderSize);
    StoreHeaderInView(view, bytes);
  } else if (WriteData(area, 0, bytes, sizeof bytes) != static_cast<int64_t>(sizeof bytes)) {
    return false;
  }
  bvd->header_on_disk = header;
  bvd->header_on_disk_known = true;
  bvd->header_write_waits = false;
  return true;
}

// Ends the section and releases its lock count; `written` is the result of
// writing the header back.
bool LeaveExclusive(AreaHandle* area, bool written) {
  Bvd* bvd = BvdOf(area);
  if (!written) SetError(ERR_WRITE);
  ReleaseFileLock(area);
  bvd->fHaveExclusive = false;
  return written;
}

}  // namespace

void NoticeOtherChanges(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  // Inside a section the header was just read; under LockArea nobody else
  // changes the area, and the index in memory is the one to go by.
  if (bvd->fHaveExclusive || bvd->area_lock_depth > 0) return;
  uint8_t bytes[kBaseHeaderSize];
  if (ReadDataWindowed(area, 0, bytes, sizeof bytes) != static_cast<int64_t>(sizeof bytes)) return;
  const BaseHeader header = DecodeBaseHeader(bytes);
  if (bvd->header_on_disk_known && header == bvd->header_on_disk) return;
  // A program that holds the lock is still changing the area (or keeps
  // its index in memory for a batch): its change is taken once it is done.
  if (GetEnv()->RegionLockedByOther(bvd->data_fd, 0, 1)) return;
  if (!ValidateBaseHeader(header)) return;
  AdoptBaseHeader(area, header, true);
}

bool TakeGrownEndFrame(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  BaseHeader header;
  if (!ReadBaseHeader(area, &header)) return false;
  if (!ValidateBaseHeader(header) || header.end_frame <= bvd->end_frame) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  bvd->end_frame = header.end_frame;
  return true;
}

bool AcquireFileLock(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  if (bvd->lock_depth++ > 0) return true;
  if (!LockingEnabled()) return true;
  for (int attempt = 1; attempt <= LOCK_TRIES; ++attempt) {
    if (GetEnv()->LockRegion(bvd->data_fd, 0, 1)) return true;
    if (attempt < LOCK_TRIES) GetEnv()->SleepSeconds(1);
  }
  bvd->lock_depth -= 1;
  SetError(ERR_SHARING);
  return false;
}

void ReleaseFileLock(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  if (bvd->lock_depth == 0) return;
  bvd->lock_depth -= 1;
  if (bvd->lock_depth == 0 && LockingEnabled()) GetEnv()->UnlockRegion(bvd->data_fd, 0, 1);
}

bool BeginExclusive(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  if (bvd->fHaveExclusive) {
    SetError(ERR_SHARING);
    return false;
  }
  if (!AcquireFileLock(area)) return false;
  if (!HeaderInMemoryIsCurrent(bvd) && !RefreshBaseHeader(area)) {
    ReleaseFileLock(area);
    return false;
  }
  bvd->fHaveExclusive = true;
  return true;
}

bool EndExclusive(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  if (!bvd->fHaveExclusive) {
    SetError(ERR_NOT_LOCKED);
    return false;
  }
  return LeaveExclusive(area, WriteBackBaseHeader(area));
}

void ReleaseHeaderView(Bvd* bvd) {
  if (bvd->header_view != nullptr) bvd->header_view_env->Unmap(bvd->header_view, kBaseHeaderSize);
  bvd->header_view = nullptr;
  bvd->header_view_env = nullptr;
  bvd->header_view_refused = false;
}

bool AreaHeldAlone(const AreaHandle* area) {
  const Bvd* bvd = BvdOf(area);
  return bvd->area_lock_depth > 0 && bvd->lock_depth > 0;
}

bool EndExclusiveHeaderMayWait(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  if (!bvd->fHaveExclusive || !AreaHeldAlone(area) || !bvd->header_on_disk_known) return EndExclusive(area);
  if (!(StoreBaseHeader(area) == bvd->header_on_disk)) bvd->header_write_waits = true;
  return LeaveExclusive(area, true);
}

int LockArea(AreaHandle* area) {
  if (!CheckArea(area)) return -1;
  Bvd* bvd = BvdOf(area);
  if (bvd->area_lock_depth++ > 0) return 0;
  if (!AcquireFileLock(area)) {
    bvd->area_lock_depth -= 1;
    return -1;
  }
  // The index is loaded for num_msg records: take the count another
  // process may have changed since the area was opened, unless this
  // process is inside an exclusive section whose counts are newer.
  const bool took_lock = bvd->lock_depth == 1 && !bvd->fHaveExclusive;
  if ((took_lock && !RefreshBaseHeader(area)) || !IndexBegin(bvd->hix)) {
    ReleaseFileLock(area);
    bvd->area_lock_depth -= 1;
    return -1;
  }
  return 0;
}

int UnlockArea(AreaHandle* area) {
  if (!CheckArea(area)) return -1;
  Bvd* bvd = BvdOf(area);
  if (bvd->area_lock_depth == 0) {
    SetError(ERR_NOT_LOCKED);
    return -1;
  }
  bvd->area_lock_depth -= 1;
  if (bvd->area_lock_depth == 0) {
    // A BaseHeader change that waited goes to the file before the lock is
    // released (a section still open writes it at its own end), and so does
    // the index kept in memory for the batch.
    bool written = !bvd->header_write_waits || bvd->fHaveExclusive || WriteBackBaseHeader(area);
    if (!IndexEnd(bvd->hix)) written = false;
    ReleaseHeaderView(bvd);  // before the lock: other programs may change the file again
    ReleaseFileLock(area);
    ReleaseDataWindow(bvd);
    ForgetKnownFrame(bvd);
    // As with close(2), the unlock stands either way; -1 with ERR_WRITE says
    // that the batch's index or header did not reach the file (a full
    // disk): its messages are whole in the data file, for BVREIDX or BVFIX.
    if (!written) {
      SetError(ERR_WRITE);
      return -1;
    }
  }
  return 0;
}

}  // namespace brevel::native
