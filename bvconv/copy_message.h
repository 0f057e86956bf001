// Copying one message from one open area into another.
#ifndef BREVEL_BVCONV_COPY_MESSAGE_H_
#define BREVEL_BVCONV_COPY_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/brevel.h"

namespace brevel::bvconv {

// The text moves in pieces of this size through one buffer.
constexpr size_t kTextPiece = 4096;

// Copies message `number` of `from` as a new message of `to`: header and
// control information first, then the text in pieces through
// `text_buffer` (kTextPiece bytes).  The reply links are cleared, since
// they hold numbers of the source, and attribute bit 0x00010000 is set.
// A number that does not open is skipped silently; a destination message
// that cannot be created is reported on `out`.
void CopyMessage(AreaHandle* from, uint32_t number, AreaHandle* to, uint8_t* text_buffer,
                 FILE* out);

}  // namespace brevel::bvconv

#endif  // BREVEL_BVCONV_COPY_MESSAGE_H_
