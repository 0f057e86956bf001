// Not yet written: every operation fails until this module lands.
#include "native/bv_msg.h"

#include "core/library.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace brevel::native {
MsgHandle* OpenMessage(AreaHandle* area, uint16_t mode, uint32_t msg_number) {
  SetError(ERR_BAD_ARG);
  return nullptr;
}
int CloseMessage(MsgHandle* msg) {
  SetError(ERR_BAD_ARG);
  return -1;
}
bool CheckReadable(MsgHandle* msg) {
  SetError(ERR_BAD_ARG);
  return false;
}

}  // namespace brevel::native
