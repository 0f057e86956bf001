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

// Writes the BaseHeader of memory at offset 0 unless the file already holds
// exactly that header.
bool WriteBackBaseHeader(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  const BaseHeader header = StoreBaseHeader(area);
  if (bvd->header_on_disk_known && header == bvd->header_on_disk) return true;
  bvd->header_on_disk_known = false;
  uint8_t bytes[kBaseHeaderSize];
  EncodeBaseHeader(header, bytes);
  if (WriteData(area, 0, bytes, sizeof bytes) != static_cast<int64_t>(sizeof bytes)) return false;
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
    // A failed write-back leaves ERR_WRITE behind but the unlock stands.
    // A BaseHeader change that waited goes to the file before the lock is
    // released (a section still open writes it at its own end).
    if (bvd->header_write_waits && !bvd->fHaveExclusive && !WriteBackBaseHeader(area)) SetError(ERR_WRITE);
    IndexEnd(bvd->hix);
    ReleaseFileLock(area);
    ReleaseDataWindow(bvd);  // other programs may change the file again
    ForgetKnownFrame(bvd);
  }
  return 0;
}

}  // namespace brevel::native
