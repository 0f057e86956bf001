// Message numbers, UIDs, the high-water mark and the area's limits.
#ifndef BREVEL_NATIVE_BV_UID_H_
#define BREVEL_NATIVE_BV_UID_H_

#include <cstdint>

#include "core/brevel.h"

namespace brevel::native {

uint32_t NumberToUid(AreaHandle* area, uint32_t msg_number);
uint32_t UidToNumber(AreaHandle* area, uint32_t uid, uint16_t lookup_mode);
uint32_t GetHighWater(AreaHandle* area);
int SetHighWater(AreaHandle* area, uint32_t msg_number);
uint32_t GetNextUid(AreaHandle* area);
// The number of `uid` by LOOKUP_EXACT, LOOKUP_NEXT_LOWER or
// LOOKUP_NEXT_HIGHER, searched in the index as it is (in memory under
// LockArea, else on disk); 0 with last_error set when there is none.
uint32_t SearchUid(AreaHandle* area, uint32_t uid, uint16_t lookup_mode);
// Behind the public SetAreaLimits and SetAreaLimitsChecked; false with
// last_error set when the limits could not be changed.
bool SetNativeAreaLimits(AreaHandle* area, uint32_t max_msg, uint32_t skip_msg, uint32_t keep_days);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_UID_H_
