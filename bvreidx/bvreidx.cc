// BVREIDX: rebuilds the index file of a native area from its data file.
//
//   bvreidx <area_name>
#include <cstdio>

#include "platform/large_memory.h"
#include "run_bvreidx.h"

int main(int argc, char** argv) {
  brevel::platform::KeepFreedMemory();
  return brevel::bvreidx::RunBvreidx(argc, argv, stdout);
}
