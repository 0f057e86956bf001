// The whole of BVINFO as a function, so that tests and the fuzz targets can
// run it in-process with an Env of their own (a prompt answered without a
// keyboard).  It always returns; nothing in the walk ends the process.
#ifndef BREVEL_BVINFO_RUN_BVINFO_H_
#define BREVEL_BVINFO_RUN_BVINFO_H_

namespace brevel::bvinfo {

// Runs BVINFO with the command line argv[0..argc-1], printing to standard
// output.  Returns the exit code: 0 after a complete dump, 1 after the usage
// text, an error, or a problem in errorlevel mode, 255 when the user stops
// the dump at a prompt.
int RunBvinfo(int argc, char** argv);

}  // namespace brevel::bvinfo

#endif  // BREVEL_BVINFO_RUN_BVINFO_H_
