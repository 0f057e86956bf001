// Writing messages of a native area: create-open, purge, frame allocation.
#ifndef BREVEL_NATIVE_BV_WRITE_H_
#define BREVEL_NATIVE_BV_WRITE_H_

#include <cstdint>

#include "core/brevel.h"
#include "native/bv_types.h"

namespace brevel::native {

// The MODE_CREATE part of OpenMessage for number n (already resolved):
// a new message when n is 0 or above num_msg, else the replacement of n.
bool CreateOpen(AreaHandle* area, NativeMsg* msg, uint32_t msg_number);
int WriteMessage(MsgHandle* msg, int append, MessageHeader* header, const uint8_t* text,
                 uint32_t text_length, uint32_t total_text_length, uint32_t control_length,
                 const uint8_t* control);
// Closing a replacement that was never written puts the old message back.
bool RestoreUnwrittenReplacement(NativeMsg* msg);
bool PurgeOldMessages(AreaHandle* area);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_WRITE_H_
