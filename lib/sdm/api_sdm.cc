// Not yet written: every operation fails until this module lands.
#include "sdm/api_sdm.h"

#include "core/library.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace brevel::sdm {
AreaHandle* OpenMsgDirectory(const char* name, uint16_t open_mode, uint16_t area_type) {
  SetError(ERR_BAD_ARG);
  return nullptr;
}
int MsgDirectoryExists(const char* name) {
  SetError(ERR_BAD_ARG);
  return -1;
}

}  // namespace brevel::sdm
