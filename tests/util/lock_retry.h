// For tests where several processes share one area under the byte-range
// lock: a clock whose lock retries are short, and a retry loop for calls
// that fail while another process holds the lock.
#ifndef BREVEL_TESTS_UTIL_LOCK_RETRY_H_
#define BREVEL_TESTS_UTIL_LOCK_RETRY_H_

#include <unistd.h>

#include <string>

#include "core/brevel.h"
#include "platform/env.h"

namespace brevel::testing {

// Lock retries wait a millisecond instead of a second.
class ShortSleepEnv : public platform::ForwardingEnv {
 public:
  ShortSleepEnv() : ForwardingEnv(platform::DefaultEnv()) {}
  void SleepSeconds(unsigned) override { usleep(1000); }
};

// Calls `call` again while it fails with ERR_SHARING (the other process
// holds the lock), for about four seconds at most.
template <typename Call>
bool WithRetries(Call call) {
  for (int attempt = 0; attempt < 20000; ++attempt) {
    if (call()) return true;
    if (last_error != ERR_SHARING) return false;
    usleep(200);
  }
  return false;
}

// Opens the existing native area `base`, again while another process holds
// its lock; nullptr when it cannot be opened.
inline AreaHandle* OpenExistingWithRetries(const std::string& base) {
  AreaHandle* area = nullptr;
  WithRetries([&] { return (area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE)) != nullptr; });
  return area;
}

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_UTIL_LOCK_RETRY_H_
