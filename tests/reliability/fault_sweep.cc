#include "reliability/fault_sweep.h"

#include <cstdlib>
#include <cstring>

namespace brevel::testing {

using platform::FaultKind;
using platform::kFaultAll;
using platform::kFaultWrite;

std::string FaultPoint::Describe() const {
  std::string what = mask == kFaultWrite ? "write " : "call ";
  what += std::to_string(nth);
  what += kind == FaultKind::kShortWrite ? " comes up short" : " fails";
  what += sticky ? ", and every later one" : " once";
  return what;
}

bool FullFaultSweep() {
  const char* full = std::getenv("BV_FAULT_FULL");
  return full != nullptr && std::strcmp(full, "0") != 0 && full[0] != '\0';
}

std::vector<FaultPoint> FaultPoints(uint64_t calls, uint64_t writes) {
  std::vector<FaultPoint> points;
  // Every call fails once; the lasting failure starts at every third call
  // (at every call in the full sweep), the short writes at every write.
  const uint64_t sticky_step = FullFaultSweep() ? 1 : 3;
  for (uint64_t k = 1; k <= calls; ++k) {
    points.push_back({k, kFaultAll, FaultKind::kFail, false});
    if (k % sticky_step == 1 % sticky_step || k == calls) points.push_back({k, kFaultAll, FaultKind::kFail, true});
  }
  for (uint64_t k = 1; k <= writes; ++k) {
    points.push_back({k, kFaultWrite, FaultKind::kShortWrite, true});
    if (FullFaultSweep()) points.push_back({k, kFaultWrite, FaultKind::kShortWrite, false});
  }
  return points;
}

}  // namespace brevel::testing
