// The library's default zone, set for a *.MSG test.
#ifndef BREVEL_TESTS_SDM_DEFAULT_ZONE_H_
#define BREVEL_TESTS_SDM_DEFAULT_ZONE_H_

#include <cstdint>

#include "core/brevel.h"

namespace brevel::testing {

// LibraryInit with no hooks and `zone` as the default zone.
inline void UseDefaultZone(uint16_t zone) {
  InitRecord init{};
  init.default_zone = zone;
  LibraryInit(&init);
}

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_SDM_DEFAULT_ZONE_H_
