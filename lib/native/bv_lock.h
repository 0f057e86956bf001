// The byte-range lock on byte 0 of the data file, exclusive sections and
// LockArea / UnlockArea.
#ifndef BREVEL_NATIVE_BV_LOCK_H_
#define BREVEL_NATIVE_BV_LOCK_H_

#include "core/brevel.h"

namespace brevel::native {

constexpr int LOCK_TRIES = 5;

bool AcquireFileLock(AreaHandle* area);
void ReleaseFileLock(AreaHandle* area);
bool BeginExclusive(AreaHandle* area);
bool EndExclusive(AreaHandle* area);
int LockArea(AreaHandle* area);
int UnlockArea(AreaHandle* area);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_LOCK_H_
