// The whole of BVREIDX as a function, so that tests can run it in-process
// with an Env of their own.
#ifndef BREVEL_BVREIDX_RUN_BVREIDX_H_
#define BREVEL_BVREIDX_RUN_BVREIDX_H_

#include <cstddef>
#include <cstdio>

namespace brevel::bvreidx {

// The temporary file of the rebuilt index, beside the area's files.
constexpr char kTempIndexName[] = "$$TEMP$$.BVI";

// Runs BVREIDX with the command line argv[0..argc-1], printing to `out`.
// Returns the exit code: 0 after "Done!", 1 after the usage text or an
// error.
int RunBvreidx(int argc, char** argv, FILE* out);

// Bytes the walk reads from the data file at a time.
constexpr size_t kChainReadSize = 256u << 10;

// How the walk reads the message chain.  The program runs with the
// defaults; tests compare the walks and make small areas cross many reads.
struct WalkSettings {
  // False: every message is opened through the library.
  bool chain_walk = true;
  size_t read_size = kChainReadSize;
};

// RunBvreidx with other settings for the walk.
int RunBvreidxWith(int argc, char** argv, FILE* out, const WalkSettings& settings);

}  // namespace brevel::bvreidx

#endif  // BREVEL_BVREIDX_RUN_BVREIDX_H_
