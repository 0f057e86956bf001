// Not yet written: every operation fails until this module lands.
#include "native/bv_help.h"

#include "core/library.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace brevel::native {
bool ReadFrameHeader(AreaHandle* area, int32_t offset, FrameHeader* out) {
  SetError(ERR_BAD_ARG);
  return false;
}
bool WriteFrameHeader(AreaHandle* area, int32_t offset, const FrameHeader& header) {
  SetError(ERR_BAD_ARG);
  return false;
}
bool WriteNextLink(AreaHandle* area, int32_t offset, int32_t next_frame) {
  SetError(ERR_BAD_ARG);
  return false;
}
bool WritePrevLink(AreaHandle* area, int32_t offset, int32_t prev_frame) {
  SetError(ERR_BAD_ARG);
  return false;
}
int32_t MessageFrameOffset(AreaHandle* area, uint32_t msg_number) {
  SetError(ERR_BAD_ARG);
  return -1;
}
bool AddFreeFrame(AreaHandle* area, int32_t offset, const FrameHeader& header) {
  SetError(ERR_BAD_ARG);
  return false;
}
bool FixPositionsAfterRemoval(AreaHandle* area, uint32_t msg_number, const FrameHeader& removed) {
  SetError(ERR_BAD_ARG);
  return false;
}

}  // namespace brevel::native
