// Network addresses written as zone:net/node.point.
#ifndef BREVEL_CORE_ADDRESS_H_
#define BREVEL_CORE_ADDRESS_H_

#include <cstdint>

namespace brevel {

// Parses an address such as "2:250/1.5".  Only the parts present in the
// text are stored; a pointer that is null is not written.  "2:250/1" sets
// zone, net and node; "250/1.5" net, node and point; "1" the node; ".5"
// the point.
void ParseNetAddress(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node,
                     uint16_t* point);

}  // namespace brevel

#endif  // BREVEL_CORE_ADDRESS_H_
