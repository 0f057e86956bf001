// Not yet written: every operation fails until this module lands.
#include "native/bv_uid.h"

#include "core/library.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace brevel::native {
uint32_t NumberToUid(AreaHandle* area, uint32_t msg_number) {
  SetError(ERR_BAD_ARG);
  return 0xFFFFFFFFu;
}
uint32_t UidToNumber(AreaHandle* area, uint32_t uid, uint16_t lookup_mode) {
  SetError(ERR_BAD_ARG);
  return 0xFFFFFFFFu;
}
uint32_t GetHighWater(AreaHandle* area) {
  SetError(ERR_BAD_ARG);
  return 0xFFFFFFFFu;
}
int SetHighWater(AreaHandle* area, uint32_t msg_number) {
  SetError(ERR_BAD_ARG);
  return -1;
}
uint32_t GetNextUid(AreaHandle* area) {
  SetError(ERR_BAD_ARG);
  return 0xFFFFFFFFu;
}
void SetNativeAreaLimits(AreaHandle* area, uint32_t max_msg, uint32_t skip_msg, uint32_t keep_days) {
  SetError(ERR_BAD_ARG);
}

}  // namespace brevel::native
