// BVINFO: prints a diagnostic dump of a native area's headers and chains and
// reports every inconsistency it finds.  It reads the area's files itself,
// never writes them and takes no locks, so it can run on a live area.
#include "platform/large_memory.h"
#include "run_bvinfo.h"

int main(int argc, char** argv) {
  brevel::platform::KeepFreedMemory();
  return brevel::bvinfo::RunBvinfo(argc, argv);
}
