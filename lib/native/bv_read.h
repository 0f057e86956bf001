// Reading messages of a native area.
#ifndef BREVEL_NATIVE_BV_READ_H_
#define BREVEL_NATIVE_BV_READ_H_

#include <cstdint>

#include "core/brevel.h"

namespace brevel::native {

// Reads a message from the frame its handle was opened on; ReadMessage starts at text_offset, not
// the stored position, and returns text bytes read or 0xFFFFFFFF.
uint32_t ReadMessage(MsgHandle* msg, MessageHeader* header, uint32_t text_offset, uint32_t text_bytes,
                     uint8_t* text, uint32_t control_bytes, uint8_t* control);
// Stored without a range check; a ReadMessage that gets as far as the text overwrites it.
int SetTextPosition(MsgHandle* msg, uint32_t position);
uint32_t GetTextPosition(MsgHandle* msg);
uint32_t GetTextLength(MsgHandle* msg);
uint32_t GetControlLength(MsgHandle* msg);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_READ_H_
