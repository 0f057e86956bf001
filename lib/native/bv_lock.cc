// Not yet written: every operation fails until this module lands.
#include "native/bv_lock.h"

#include "core/library.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace brevel::native {
bool AcquireFileLock(AreaHandle* area) {
  SetError(ERR_BAD_ARG);
  return false;
}
void ReleaseFileLock(AreaHandle* area) {
  SetError(ERR_BAD_ARG);
}
bool BeginExclusive(AreaHandle* area) {
  SetError(ERR_BAD_ARG);
  return false;
}
bool EndExclusive(AreaHandle* area) {
  SetError(ERR_BAD_ARG);
  return false;
}
int LockArea(AreaHandle* area) {
  SetError(ERR_BAD_ARG);
  return -1;
}
int UnlockArea(AreaHandle* area) {
  SetError(ERR_BAD_ARG);
  return -1;
}

}  // namespace brevel::native
