// The byte-range lock on byte 0 of the data file, exclusive sections and
// LockArea / UnlockArea.
#ifndef BREVEL_NATIVE_BV_LOCK_H_
#define BREVEL_NATIVE_BV_LOCK_H_

#include <cstddef>

#include "core/brevel.h"

namespace brevel::native {

struct Bvd;

// Where num_msg and high_msg lie in the encoded BaseHeader: a header goes
// through a view of the file (see ReleaseHeaderView) with these eight
// bytes in one store, after every other changed word from the end of the
// header down.
constexpr size_t kCountsAt = 4;
constexpr size_t kCountsSize = 8;

constexpr int LOCK_TRIES = 5;

bool AcquireFileLock(AreaHandle* area);
void ReleaseFileLock(AreaHandle* area);
bool BeginExclusive(AreaHandle* area);
bool EndExclusive(AreaHandle* area);
// Under LockArea this process alone changes the area: true while LockArea
// holds the byte-range lock count (without the file-sharing service no
// program takes the lock, and LockArea is trusted as it is for the
// BaseHeader kept in memory).
bool AreaHeldAlone(const AreaHandle* area);
// Gives back the view of the header that LockArea's write-backs used (at
// the last UnlockArea and at close).
void ReleaseHeaderView(Bvd* bvd);
// EndExclusive for a section whose BaseHeader change nobody else needs at
// once: while the area is held alone the header stays in memory until the
// next section end or the last UnlockArea writes it; otherwise as
// EndExclusive.
bool EndExclusiveHeaderMayWait(AreaHandle* area);
int LockArea(AreaHandle* area);
int UnlockArea(AreaHandle* area);
// Outside LockArea and the exclusive section: when another program (or
// another handle) has changed the area since this process last read or
// wrote its BaseHeader, memory takes the header on disk (counts, chain
// ends) and the cached position is found again under the new numbering.
// One read of the header when nothing changed; nothing while another
// program holds the lock.
void NoticeOtherChanges(AreaHandle* area);
// Outside the lock: memory takes the end_frame of the BaseHeader on disk
// when it lies beyond its own (other programs appended frames since this
// process last took the header).  The header is read only while no other
// program holds the lock, so it tells of every change made before the
// call.  False, with ERR_SHARING while another program holds the lock and
// ERR_BAD_FILE when the file's end_frame is no further (or its header is
// not valid).
bool TakeGrownEndFrame(AreaHandle* area);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_LOCK_H_
