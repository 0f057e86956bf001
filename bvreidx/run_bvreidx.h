// The whole of BVREIDX as a function, so that tests can run it in-process
// with an Env of their own.
#ifndef BREVEL_BVREIDX_RUN_BVREIDX_H_
#define BREVEL_BVREIDX_RUN_BVREIDX_H_

#include <cstdio>

namespace brevel::bvreidx {

// The temporary file of the rebuilt index, beside the area's files.
constexpr char kTempIndexName[] = "$$TEMP$$.BVI";

// Runs BVREIDX with the command line argv[0..argc-1], printing to `out`.
// Returns the exit code: 0 after "Done!", 1 after the usage text or an
// error.
int RunBvreidx(int argc, char** argv, FILE* out);

}  // namespace brevel::bvreidx

#endif  // BREVEL_BVREIDX_RUN_BVREIDX_H_
