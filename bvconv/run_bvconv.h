// The whole of BVCONV as a function, so that tests can run it in-process.
#ifndef BREVEL_BVCONV_RUN_BVCONV_H_
#define BREVEL_BVCONV_RUN_BVCONV_H_

#include <cstdio>

namespace brevel::bvconv {

// The exit code of a run that went through every message but could not
// copy some of them (each reported; the destination holds none of them).
constexpr int kExitNotAllCopied = 2;

// Runs BVCONV with the command line argv[0..argc-1], printing to `out`.
// Returns the exit code: 0 after "Done!", 1 after the usage text or a
// fatal error, kExitNotAllCopied when messages could not be copied.
int RunBvconv(int argc, char** argv, FILE* out);

}  // namespace brevel::bvconv

#endif  // BREVEL_BVCONV_RUN_BVCONV_H_
