/*
 * Turns an attribute mask into words by walking its bits from low to high, with hexadecimal for
 * those that the table leaves open.
 */
#include "attribute_names.h"

#include <cstdio>

namespace brevel::bvexport {

std::vector<std::string> AttributeNames(uint32_t attributes) {
  static const char* const kNames[16] = {"PVT", "CRA", "RCV",   "SNT", "FIL", "TRS", "ORP", "K/S",
                                         "LOC", "HLD", nullptr, "FRQ", "RRQ", "RRC", "ARQ", "URQ"};
  std::vector<std::string> names;
  for (unsigned bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    if ((attributes & mask) == 0) continue;
    // 0x00000401 gives "PVT" and then "0x00000400". The range test comes first to keep the index
    // inside the table.
    if (bit < 16 && kNames[bit] != nullptr) {
      names.emplace_back(kNames[bit]);
    } else {
      char value[16];
      std::snprintf(value, sizeof value, "0x%08X", mask);
      names.emplace_back(value);
    }
  }
  return names;
}

}  // namespace brevel::bvexport
