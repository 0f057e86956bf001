// Not yet written: every operation fails until this module lands.
#include "native/bv_read.h"

#include "core/library.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace brevel::native {
uint32_t ReadMessage(MsgHandle* msg, MessageHeader* header, uint32_t text_offset, uint32_t text_bytes, uint8_t* text, uint32_t control_bytes, uint8_t* control) {
  SetError(ERR_BAD_ARG);
  return 0xFFFFFFFFu;
}
int SetTextPosition(MsgHandle* msg, uint32_t position) {
  SetError(ERR_BAD_ARG);
  return -1;
}
uint32_t GetTextPosition(MsgHandle* msg) {
  SetError(ERR_BAD_ARG);
  return 0xFFFFFFFFu;
}
uint32_t GetTextLength(MsgHandle* msg) {
  SetError(ERR_BAD_ARG);
  return 0xFFFFFFFFu;
}
uint32_t GetControlLength(MsgHandle* msg) {
  SetError(ERR_BAD_ARG);
  return 0xFFFFFFFFu;
}

}  // namespace brevel::native
