// Not yet written: every operation fails until this module lands.
#include "native/bv_idx.h"

#include "core/library.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace brevel::native {
IndexCache* IndexCreate(AreaHandle* area) {
  SetError(ERR_BAD_ARG);
  return nullptr;
}
bool IndexRelease(IndexCache* hix) {
  SetError(ERR_BAD_ARG);
  return false;
}
bool IndexBegin(IndexCache* hix) {
  SetError(ERR_BAD_ARG);
  return false;
}
bool IndexEnd(IndexCache* hix) {
  SetError(ERR_BAD_ARG);
  return false;
}
bool IndexGet(IndexCache* hix, uint32_t msg_number, IndexRecord* out) {
  SetError(ERR_BAD_ARG);
  return false;
}
bool IndexSet(IndexCache* hix, uint32_t msg_number, const IndexRecord& record) {
  SetError(ERR_BAD_ARG);
  return false;
}
bool IndexAppend(IndexCache* hix, const IndexRecord& record) {
  SetError(ERR_BAD_ARG);
  return false;
}
bool IndexRemove(IndexCache* hix, uint32_t msg_number, IndexRecord* out, bool renumber, const FrameHeader* removed_frame) {
  SetError(ERR_BAD_ARG);
  return false;
}
uint32_t IndexByteCount(IndexCache* hix) {
  SetError(ERR_BAD_ARG);
  return 0xFFFFFFFFu;
}

}  // namespace brevel::native
