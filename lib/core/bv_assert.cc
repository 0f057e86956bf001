/*
 * Backs BV_ASSERT: cuts the source path to a module name, prints the failure and aborts.
 */
#include "core/bv_assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brevel {

const char* ModuleName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void AssertFailed(const char* expression, const char* file, int line) {
  std::printf("Assertion failed: %s, file %s, line %d\n", expression, file, line);
  // abort() need not flush stdio, so a message bound for a pipe could be lost without this.
  std::fflush(stdout);
  std::abort();
}

}  // namespace brevel
