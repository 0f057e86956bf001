// Not yet written: every operation fails until this module lands.
#include "native/bv_kill.h"

#include "core/library.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace brevel::native {
int KillMessage(AreaHandle* area, uint32_t msg_number) {
  SetError(ERR_BAD_ARG);
  return -1;
}

}  // namespace brevel::native
