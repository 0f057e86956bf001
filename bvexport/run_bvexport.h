// The whole of BVEXPORT as a function, so that tests can run it in-process.
#ifndef BREVEL_BVEXPORT_RUN_BVEXPORT_H_
#define BREVEL_BVEXPORT_RUN_BVEXPORT_H_

#include <cstdio>

namespace brevel::bvexport {

// Runs BVEXPORT with the command line argv[0..argc-1].  The export (and
// the help text) goes to `out` unless --output names a file; every other
// message goes to `err`.  Returns the exit code: 0 when every message that
// could be read was written, 1 for a refused command line or any failure.
int RunBvexport(int argc, char** argv, FILE* out, FILE* err);

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_RUN_BVEXPORT_H_
