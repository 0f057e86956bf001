// The whole of BVINFO as a function, so that tests and the fuzz targets can
// run it in-process with an Env of their own (a prompt answered without a
// keyboard).  It always returns; nothing in the walk ends the process.
#ifndef BREVEL_BVINFO_RUN_BVINFO_H_
#define BREVEL_BVINFO_RUN_BVINFO_H_

namespace brevel::bvinfo {

// The exit code when the area stayed locked by another program through
// every try: nothing was checked, which says nothing about damage.
constexpr int kExitAreaBusy = 2;
// Tries for the area's lock, a second apart.
constexpr int kLockTries = 5;

// Runs BVINFO with the command line argv[0..argc-1], printing to standard
// output.  Returns the exit code: 0 after a complete dump, 1 after the usage
// text, an error, a problem in errorlevel mode or ESC at a prompt, 255 when
// the data file is shorter than its BaseHeader, kExitAreaBusy when the area
// could not be locked.
int RunBvinfo(int argc, char** argv);

}  // namespace brevel::bvinfo

#endif  // BREVEL_BVINFO_RUN_BVINFO_H_
