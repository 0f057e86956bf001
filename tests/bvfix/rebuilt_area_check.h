// What every area rebuilt by BVFIX must satisfy: the invariants of a sound
// native area, messages in date order along the chain, UIDs 1..n in the
// index and the next UID n + 1.
#ifndef BREVEL_TESTS_BVFIX_REBUILT_AREA_CHECK_H_
#define BREVEL_TESTS_BVFIX_REBUILT_AREA_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/brevel.h"

namespace brevel::bvfix {

// The date a rebuilt area is ordered by: arrived_at, else written_at, as
// date word then time word.
uint32_t RebuildSortKey(const MessageHeader& header);

// Every broken rule, empty when the area at `base_path` is a sound rebuilt
// area; among them, every MessageHeader that keeps its UID keeps the one
// the new index gives it.
std::vector<std::string> CheckRebuiltArea(const std::string& base_path);

}  // namespace brevel::bvfix

#endif  // BREVEL_TESTS_BVFIX_REBUILT_AREA_CHECK_H_
