// FidoNet names, addresses and message identifiers in the forms a mail
// gateway gives them: "Joe Sysop" <Joe.Sysop@p3.f2.n250.z2.fidonet.org>.
#ifndef BREVEL_BVEXPORT_MAIL_ADDRESS_H_
#define BREVEL_BVEXPORT_MAIL_ADDRESS_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/brevel.h"

namespace brevel::bvexport {

// "p3.f2.n250.z2.fidonet.org"; the point part only when it is not 0.
std::string FidonetDomain(const NetAddress& address);

// The local part for a name (UTF-8): blanks become dots ("Joe.Sysop").
// Characters beyond ASCII, and '=', are written as =XX per byte, so that
// the part stays ASCII and tells the name back.  When the result is no
// dot-atom (specials such as '"', '(' or '@', a leading or doubled dot,
// an empty name) it is a quoted string.  It never holds a blank.
std::string LocalPart(std::string_view name);

// local-part@domain.
std::string AddrSpec(std::string_view name, const NetAddress& address);

// "Joe Sysop" <Joe.Sysop@f2.n250.z2.fidonet.org>: the name as a quoted
// string, or as encoded words when it is not plain ASCII.
std::string Mailbox(std::string_view name, const NetAddress& address);

// A Message-ID ("<1a2b3c4d@p3.f1.n250.z2.fidonet.org>") for the value of a
// MSGID or REPLY kludge, so that a REPLY names the message it answers.  A
// value of the usual form "zone:net/node[.point][@domain] serial" keeps
// the serial (in lower case) and the address; any other value is kept
// whole as the left part, written as =XX where a character cannot stand
// there, "@fidonet.org" on the right.  None for an empty value.
std::optional<std::string> MessageIdFromKludge(std::string_view value);

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_MAIL_ADDRESS_H_
