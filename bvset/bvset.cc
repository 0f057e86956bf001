// BVSET: shows and changes the retention limits of a native area.
//
//   bvset <areaname> [max_msgs [msgs_to_skip [days_to_keep]]]
#include <cstdio>

#include "platform/large_memory.h"
#include "run_bvset.h"

int main(int argc, char** argv) {
  brevel::platform::KeepFreedMemory();
  return brevel::bvset::RunBvset(argc, argv, stdout);
}
