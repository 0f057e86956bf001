// The fault sweep: run an operation once to count its calls to the
// platform layer, then once for every k with the k-th call failing once,
// and from every third k on with that call and every later one failing
// (like a disk that stays full or a device that is gone), and from every
// write on with writes coming up short.  BV_FAULT_FULL=1 starts the
// lasting failure at every call and adds one-shot short writes.
#ifndef BREVEL_TESTS_RELIABILITY_FAULT_SWEEP_H_
#define BREVEL_TESTS_RELIABILITY_FAULT_SWEEP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/fault_env.h"

namespace brevel::testing {

struct FaultPoint {
  uint64_t nth = 0;  // 0: no fault (the counting run)
  uint32_t mask = platform::kFaultAll;
  platform::FaultKind kind = platform::FaultKind::kFail;
  bool sticky = false;

  std::string Describe() const;
};

// The fault points of an operation that makes `calls` calls in all and
// `writes` writes.
std::vector<FaultPoint> FaultPoints(uint64_t calls, uint64_t writes);

// True when the longer variants were asked for (BV_FAULT_FULL=1).
bool FullFaultSweep();

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_RELIABILITY_FAULT_SWEEP_H_
