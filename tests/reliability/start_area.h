// The area the fault sweeps start from: eight messages of mixed sizes, the
// second and the fifth killed, so that both the free chain and the end of
// the file serve new frames.  It is made once per process and copied for
// every run.
#ifndef BREVEL_TESTS_RELIABILITY_START_AREA_H_
#define BREVEL_TESTS_RELIABILITY_START_AREA_H_

#include <string>
#include <vector>

#include "reliability/model_message.h"

namespace brevel::testing {

// Writes the start area's files at `base` (.bvd, .bvi); `before` gets its
// six messages in order.  False when the area could not be made.
bool CopyStartArea(const std::string& base, std::vector<ModelMessage>* before);

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_RELIABILITY_START_AREA_H_
