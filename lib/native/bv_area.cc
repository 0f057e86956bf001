// Not yet written: every operation fails until this module lands.
#include "native/bv_area.h"

#include "core/library.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace brevel::native {
const OperationTable kNativeOperations = {};
AreaHandle* OpenNativeArea(const char* base_path, uint16_t open_mode, uint16_t area_type) {
  SetError(ERR_BAD_ARG);
  return nullptr;
}
int NativeAreaExists(const char* base_path) {
  SetError(ERR_BAD_ARG);
  return -1;
}
int CloseArea(AreaHandle* area) {
  SetError(ERR_BAD_ARG);
  return -1;
}
bool ReadBaseHeader(AreaHandle* area, BaseHeader* header) {
  SetError(ERR_BAD_ARG);
  return false;
}
bool ValidateBaseHeader(const BaseHeader& header) {
  SetError(ERR_BAD_ARG);
  return false;
}
void LoadBaseHeader(AreaHandle* area, const BaseHeader& header) {
  SetError(ERR_BAD_ARG);
}
BaseHeader StoreBaseHeader(const AreaHandle* area) {
  SetError(ERR_BAD_ARG);
  return BaseHeader{};
}
void RewindPosition(AreaHandle* area) {
  SetError(ERR_BAD_ARG);
}

}  // namespace brevel::native
