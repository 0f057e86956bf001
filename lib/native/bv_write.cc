// Not yet written: every operation fails until this module lands.
#include "native/bv_write.h"

#include "core/library.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace brevel::native {
bool CreateOpen(AreaHandle* area, NativeMsg* msg, uint32_t msg_number) {
  SetError(ERR_BAD_ARG);
  return false;
}
int WriteMessage(MsgHandle* msg, int append, MessageHeader* header, const uint8_t* text, uint32_t text_length, uint32_t total_text_length, uint32_t control_length, const uint8_t* control) {
  SetError(ERR_BAD_ARG);
  return -1;
}
bool RestoreUnwrittenReplacement(NativeMsg* msg) {
  SetError(ERR_BAD_ARG);
  return false;
}
bool PurgeOldMessages(AreaHandle* area) {
  SetError(ERR_BAD_ARG);
  return false;
}

}  // namespace brevel::native
