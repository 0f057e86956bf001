// Deleting messages of a native area.
#ifndef BREVEL_NATIVE_BV_KILL_H_
#define BREVEL_NATIVE_BV_KILL_H_

#include <cstdint>

#include "core/brevel.h"

namespace brevel::native {

int KillMessage(AreaHandle* area, uint32_t msg_number);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_KILL_H_
