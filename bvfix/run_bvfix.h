// The whole BVFIX run, callable in-process: the program's main() is only a
// call of RunBvfix.  Returns the exit code (0 after a complete run, 1 after
// a usage or fatal error).
#ifndef BREVEL_BVFIX_RUN_BVFIX_H_
#define BREVEL_BVFIX_RUN_BVFIX_H_

namespace brevel::bvfix {

int RunBvfix(int argc, char** argv);

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_RUN_BVFIX_H_
