// The attribute bits of a message by the names FidoNet software shows.
#ifndef BREVEL_BVEXPORT_ATTRIBUTE_NAMES_H_
#define BREVEL_BVEXPORT_ATTRIBUTE_NAMES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace brevel::bvexport {

// One word per bit set, low bit first: "PVT", "CRA", "RCV", "SNT", "FIL",
// "TRS", "ORP", "K/S", "LOC", "HLD", "FRQ", "RRQ", "RRC", "ARQ", "URQ" for
// the FTS-0001 bits; a bit without a name (bit 10, bits 16-31) as its
// value, "0x00010000".
std::vector<std::string> AttributeNames(uint32_t attributes);

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_ATTRIBUTE_NAMES_H_
