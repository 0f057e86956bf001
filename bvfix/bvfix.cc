// BVFIX: repairs a damaged native area.  Usage: bvfix <area>
#include "platform/large_memory.h"
#include "run_bvfix.h"

int main(int argc, char** argv) {
  brevel::platform::KeepFreedMemory();
  return brevel::bvfix::RunBvfix(argc, argv);
}
