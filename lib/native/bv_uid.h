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
// Behind the public SetAreaLimits.
void SetNativeAreaLimits(AreaHandle* area, uint32_t max_msg, uint32_t skip_msg, uint32_t keep_days);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_UID_H_
