// A message as one entry of an mbox file in the mboxrd form.
#ifndef BREVEL_BVEXPORT_MBOX_WRITER_H_
#define BREVEL_BVEXPORT_MBOX_WRITER_H_

#include <string>
#include <string_view>

#include "decoded_message.h"

namespace brevel::bvexport {

// The mbox entry of `message`: the "From " line, the header fields, a blank
// line, the body and a blank line that ends the entry.
//
// Header fields: From, To (gateway addresses), Subject, Date (the written
// stamp; its zone from a TZUTC kludge, else "-0000": local time of an
// unknown zone), Message-ID and In-Reply-To from MSGID and REPLY, the
// MIME fields of a UTF-8 plain text, X-FTN-Flags for the attributes, and
// one X-FTN-<NAME> field per kludge: the control information's, then
// those at the end of the text (lines led by 0x01 and SEEN-BY lines
// after the last line of readable text), which leave the body.
//
// The body is UTF-8, 8-bit, or quoted-printable when one of its lines is
// longer than the 998 characters a message line may have.  Body lines
// that begin with "From " or with '>'s and "From " get one more '>' in
// front, as mboxrd readers expect.
std::string MboxEntry(const DecodedMessage& message);

// `line` with the '>' that mboxrd adds when it begins with >*"From ".
std::string QuoteFromLine(std::string_view line);

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_MBOX_WRITER_H_
