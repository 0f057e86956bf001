// Opening and closing messages of a native area.
#ifndef BREVEL_NATIVE_BV_MSG_H_
#define BREVEL_NATIVE_BV_MSG_H_

#include <cstdint>

#include "core/brevel.h"
#include "native/bv_types.h"

namespace brevel::native {

MsgHandle* OpenMessage(AreaHandle* area, uint16_t mode, uint32_t msg_number);
int CloseMessage(MsgHandle* msg);
// Lets every open message of the area go without touching the files: for
// the end of the library, when a message cannot be closed (its undo step
// keeps failing) and the area must be released all the same.
void DiscardOpenMessages(AreaHandle* area);
// The UID of a valid message handle; 0 when it has none yet.
uint32_t MessageUid(MsgHandle* msg);
// Handle check plus the open-mode check of reading (MODE_READ or
// MODE_READ_REWRITE, else ERR_ACCESS).
bool CheckReadable(MsgHandle* msg);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_MSG_H_
