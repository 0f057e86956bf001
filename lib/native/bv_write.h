// Writing messages of a native area: create-open, purge, frame allocation.
#ifndef BREVEL_NATIVE_BV_WRITE_H_
#define BREVEL_NATIVE_BV_WRITE_H_

#include <cstdint>

#include "core/brevel.h"
#include "native/bv_types.h"

namespace brevel::native {

// The MODE_CREATE part of OpenMessage for number n (already resolved):
// a new message when n is 0 or above num_msg (after the purge, with the
// next UID and number num_msg + 1), else the replacement of n (its frame
// marked FRAME_TYPE_UPDATE and its IndexRecord without frame until the
// first write).  One exclusive section.
bool CreateOpen(AreaHandle* area, NativeMsg* msg, uint32_t msg_number);
// The first call finds the message its frame (MODE_CREATE: first fit on the
// free chain, else a new frame at end_frame; rewrite modes: the frame it
// has, which never grows, else ERR_TOO_BIG); every call then writes the
// header, the control information (first successful call only) and text.
int WriteMessage(MsgHandle* msg, int append, MessageHeader* header, const uint8_t* text,
                 uint32_t text_length, uint32_t total_text_length, uint32_t control_length,
                 const uint8_t* control);
// Closing a replacement that was never written puts the old message back:
// its frame type FRAME_TYPE_MSG again, its IndexRecord its frame and hash.
// Runs in its own exclusive section.
bool RestoreUnwrittenReplacement(NativeMsg* msg);
// Marks the frame of a message written with MODE_CREATE as a stored
// message once its text is complete, or when it is closed with less.
bool PublishFrame(NativeMsg* msg);
// The current number and IndexRecord of the handle's message, found again
// by UID when an earlier message was removed since the open.  Fails with
// ERR_NOT_FOUND.
bool LocateOwnRecord(AreaHandle* area, NativeMsg* msg, uint32_t* number, IndexRecord* record);
// For a program that numbers the area anew once every message is in (the
// repair): the UID that the stored header of the message created through
// `msg` is to carry instead of the one the library gives it.  The index
// keeps the library's UID, so the two disagree until the program has
// renumbered the area; 0 gives the header the library's UID again.
void SetHeaderUid(MsgHandle* msg, uint32_t uid);
// Inside an exclusive section: when max_msg is set and reached, removes the
// oldest messages behind the skip_msg protected ones until one more fits.
bool PurgeOldMessages(AreaHandle* area);
// Whether the area is full (max_msg reached) so that a new message purges.
bool PurgeDue(const AreaHandle* area);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_WRITE_H_
