// An Env whose keyboard is at end of input: every keystroke asked for is
// ESC, as when a program's standard input is empty.  The fuzz targets use
// it so that a prompt never waits on the fuzzer's own standard input.
#ifndef BREVEL_FUZZ_NO_KEYBOARD_ENV_H_
#define BREVEL_FUZZ_NO_KEYBOARD_ENV_H_

#include "platform/env.h"

namespace brevel::fuzz {

class NoKeyboardEnv : public platform::ForwardingEnv {
 public:
  NoKeyboardEnv() : ForwardingEnv(platform::DefaultEnv()) {}
  int ReadKey() override { return kEscape; }

  static constexpr int kEscape = 0x1B;
};

}  // namespace brevel::fuzz

#endif  // BREVEL_FUZZ_NO_KEYBOARD_ENV_H_
