// The Env of the fuzz targets: its keyboard is at end of input (every
// keystroke asked for is ESC, as when a program's standard input is
// empty), so that a prompt never waits on the fuzzer's own standard input;
// and its waits are over at once, so that the seconds a program gives a
// lock held, or a message another program has begun to create, do not
// make each input cost seconds.
#ifndef BREVEL_FUZZ_FUZZ_ENV_H_
#define BREVEL_FUZZ_FUZZ_ENV_H_

#include "platform/env.h"

namespace brevel::fuzz {

class FuzzEnv : public platform::ForwardingEnv {
 public:
  FuzzEnv() : ForwardingEnv(platform::DefaultEnv()) {}
  int ReadKey() override { return kEscape; }
  void SleepSeconds(unsigned) override {}

  static constexpr int kEscape = 0x1B;
};

}  // namespace brevel::fuzz

#endif  // BREVEL_FUZZ_FUZZ_ENV_H_
