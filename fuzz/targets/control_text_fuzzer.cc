// libFuzzer target: see FuzzControlText in fuzz_entries.h.
#include <cstddef>
#include <cstdint>

#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brevel::fuzz::FuzzControlText(data, size);
  return 0;
}
