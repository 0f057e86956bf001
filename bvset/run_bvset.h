// The whole of BVSET as a function, so that tests can run it in-process
// with an Env of their own (a lock that is never granted, a clock that
// does not sleep).
#ifndef BREVEL_BVSET_RUN_BVSET_H_
#define BREVEL_BVSET_RUN_BVSET_H_

#include <cstdio>

namespace brevel::bvset {

// Runs BVSET with the command line argv[0..argc-1], printing to `out`.
// Returns the exit code: 0 when the settings were shown (and changed), 1
// after the usage text or an error.
int RunBvset(int argc, char** argv, FILE* out);

}  // namespace brevel::bvset

#endif  // BREVEL_BVSET_RUN_BVSET_H_
