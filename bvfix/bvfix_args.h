// BVFIX's command line: the area name and the option -n, in either order.
#ifndef BREVEL_BVFIX_BVFIX_ARGS_H_
#define BREVEL_BVFIX_BVFIX_ARGS_H_

#include <cstdio>

#include "core/standard_options.h"

namespace brevel::bvfix {

struct BvfixArgs {
  const char* area = nullptr;  // none when the line names no area
  bool trial = false;          // -n: a trial repair that changes nothing
};

// Reads argv[1..argc-1].  "-n" and "/n" (either case) ask for a trial
// repair; any other word that starts with '-' and a second area name are
// refused.
Refusal ParseBvfixArgs(int argc, char** argv, BvfixArgs* args);

// The help text of --help.
void PrintHelp(FILE* out);

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_BVFIX_ARGS_H_
