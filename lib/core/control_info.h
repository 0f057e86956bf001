// Control information: the kludge lines at the top of a message text (lines
// that begin with the byte 0x01, and an "AREA:" line), kept apart from the
// readable text as one NUL-terminated string in which each line is one
// element introduced by 0x01:
//
//     \x01MSGID: 1:2/3 1a2b\x01PID: X
//
// Element text never holds 0x00, 0x01, CR, LF or a soft line end: a 0x8D
// followed by CR or LF.  A 0x8D followed by anything else is text (the
// capital letter EN in code page 866) and stays where it is.
// Buffers returned here come from the library's allocation hooks and are
// the caller's, released with ReleaseControlBuffer.  None of these
// functions changes last_error.
#ifndef BREVEL_CORE_CONTROL_INFO_H_
#define BREVEL_CORE_CONTROL_INFO_H_

#include <cstdint>

#include "core/brevel.h"

namespace brevel {

constexpr char kControlSeparator = '\x01';

// Builds control information from the control lines at the top of `text`
// (`*length` bytes, not necessarily NUL-terminated).  Leading line ends,
// the control lines and all line ends after each are consumed; `*length`
// is reduced by the bytes consumed and `*text_start` (when given) receives
// the first readable byte.  Null when memory is short.
char* ControlFromText(const uint8_t* text, uint32_t* length, const uint8_t** text_start);

// Turns control information back into kludge lines for a stored message:
// each element becomes 0x01, its text and CR; an "AREA:" element is
// written without the 0x01.  Stops at the first empty element.  Null when
// memory is short.
char* ControlToKludgeText(const char* control);

// A copy of the element that begins with `keyword` ("INTL 2:250/1 1:104/2"),
// or null.  Only the first occurrence of the keyword anywhere in the
// control information is looked at: when it is not at the start of an
// element there is no token.  `control` may be null.
char* GetControlToken(const char* control, const char* keyword);

// Removes every element whose text begins with `keyword`.
void RemoveControlToken(char* control, const char* keyword);

// Takes zones and points from the INTL, FMPT and TOPT elements into the
// addresses of a header read from a stored message, and removes the
// elements used.  An INTL element whose nets and nodes disagree with the
// addresses is left alone.
void ApplyAddressKludges(char* control, NetAddress* orig, NetAddress* dest);

// Replaces every byte below 0x20 by a blank.
char* BlankControlChars(char* text);

// Releases a buffer returned by the functions above; null is ignored.
void ReleaseControlBuffer(void* buffer);

}  // namespace brevel

#endif  // BREVEL_CORE_CONTROL_INFO_H_
