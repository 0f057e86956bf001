// Frame primitives and the free chain.
#ifndef BREVEL_NATIVE_BV_HELP_H_
#define BREVEL_NATIVE_BV_HELP_H_

#include <cstdint>

#include "core/brevel.h"
#include "native/bv_format.h"
#include "native/bv_types.h"

namespace brevel::native {

// Each fails with false and last_error set (ERR_BAD_ARG for an offset
// inside the BaseHeader, ERR_BAD_FILE or ERR_WRITE).
bool ReadFrameHeader(AreaHandle* area, int32_t offset, FrameHeader* out);
// The same for opening a message to read it: inside LockArea it comes from
// the read window.
bool ReadMessageFrameHeader(AreaHandle* area, int32_t offset, FrameHeader* out);
bool WriteFrameHeader(AreaHandle* area, int32_t offset, const FrameHeader& header);
// While the area is held alone (LockArea), the last two frame headers
// written are remembered: WriteNextLink and WritePrevLink on them change
// the link without reading the header first.  Any other write over one,
// or the last UnlockArea, forgets it.
void RememberFrameHeader(AreaHandle* area, int32_t offset, const FrameHeader& header);
// Forgets the frame at `offset`, every frame for NULL_FRAME.
void ForgetKnownFrame(Bvd* bvd, int32_t offset = NULL_FRAME);
bool WriteNextLink(AreaHandle* area, int32_t offset, int32_t next_frame);
bool WritePrevLink(AreaHandle* area, int32_t offset, int32_t prev_frame);
// Frame of message n through the position cache, else the index; 0 when
// it cannot be found.  Leaves last_error ERR_NOT_FOUND, also on success.
int32_t MessageFrameOffset(AreaHandle* area, uint32_t msg_number);

// Inside the exclusive section: the frame that the IndexRecord of message
// n names and its header, a stored message.  A record without frame or a
// frame being written or replaced is busy (ERR_SHARING); a frame of any
// other type is ERR_BAD_FILE.
bool IndexedMessageFrame(AreaHandle* area, uint32_t msg_number, int32_t* offset, FrameHeader* header);
// After another program changed the area: the current message is found
// again by its UID and keeps being current under its new number (the one
// before it when it is gone), so that relative moves go on from it.  When
// it cannot be found the position counts as stale.  `known_next_uid` is
// the next UID as this process last knew it (0: unknown); last_error is
// left as it was.
void ReestablishPosition(AreaHandle* area, uint32_t known_next_uid);

// Puts a frame at the end of the free chain (type FREE, msg_length and
// clen 0).
bool AddFreeFrame(AreaHandle* area, int32_t offset, const FrameHeader& header);
// Counts and position after message n (whose frame header is given) left
// the chain.
bool FixPositionsAfterRemoval(AreaHandle* area, uint32_t msg_number, const FrameHeader& removed);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_HELP_H_
