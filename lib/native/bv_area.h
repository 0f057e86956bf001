// Native areas: open, create, validate, close; the BaseHeader in memory.
#ifndef BREVEL_NATIVE_BV_AREA_H_
#define BREVEL_NATIVE_BV_AREA_H_

#include <cstdint>

#include "core/brevel.h"
#include "native/bv_format.h"

namespace brevel::native {

// The native table of operations, in slot order.
extern const OperationTable kNativeOperations;

// Base path + ".bvd" / ".bvi" must fit a 120-byte buffer with the NUL.
constexpr size_t kFileNameBuffer = 120;
constexpr size_t kMaxBasePath = kFileNameBuffer - 5;  // 115

AreaHandle* OpenNativeArea(const char* base_path, uint16_t open_mode, uint16_t area_type);
int NativeAreaExists(const char* base_path);
int CloseArea(AreaHandle* area);

// Reads the 256-byte BaseHeader at offset 0: ERR_SHARING when another open
// file holds the lock on byte 0, ERR_BAD_FILE on a short read.
bool ReadBaseHeader(AreaHandle* area, BaseHeader* header);
bool ValidateBaseHeader(const BaseHeader& header);
void LoadBaseHeader(AreaHandle* area, const BaseHeader& header);
BaseHeader StoreBaseHeader(const AreaHandle* area);
// current_msg 0, foCurMsg 0, foPrevMsg 0, foNextMsg foFirst.
void RewindPosition(AreaHandle* area);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_AREA_H_
