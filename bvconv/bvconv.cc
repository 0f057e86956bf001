// BVCONV: converts an area between a *.MSG directory and a native area.
//
//   bvconv <from_name> <from_type> <to_name> <to_type> <default_zone>
#include <cstdio>

#include "platform/large_memory.h"
#include "run_bvconv.h"

int main(int argc, char** argv) {
  brevel::platform::KeepFreedMemory();
  return brevel::bvconv::RunBvconv(argc, argv, stdout);
}
