// BVINFO: prints a diagnostic dump of a native area's headers and chains and
// reports every inconsistency it finds.  It reads the area's files itself
// and never writes them; for the walk it holds a read lock on the area's
// lock byte, so that on a live area it sees no change half made.
#include "platform/large_memory.h"
#include "run_bvinfo.h"

int main(int argc, char** argv) {
  brevel::platform::KeepFreedMemory();
  return brevel::bvinfo::RunBvinfo(argc, argv);
}
