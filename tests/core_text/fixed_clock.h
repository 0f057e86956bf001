// An Env whose local time is fixed, so that texts filled with "now" are
// known in advance.
#ifndef BREVEL_TESTS_CORE_TEXT_FIXED_CLOCK_H_
#define BREVEL_TESTS_CORE_TEXT_FIXED_CLOCK_H_

#include <cstdint>

#include "platform/env.h"

namespace brevel::testing {

class FixedClockEnv : public platform::ForwardingEnv {
 public:
  explicit FixedClockEnv(const platform::CalendarTime& now)
      : ForwardingEnv(platform::DefaultEnv()), now_(now) {}
  platform::CalendarTime LocalNow() override { return now_; }

 private:
  platform::CalendarTime now_;
};

// 7 March 1994, 13:05:22.
inline platform::CalendarTime March7th1994() {
  platform::CalendarTime t;
  t.year = 94;
  t.month = 2;
  t.day = 7;
  t.hour = 13;
  t.minute = 5;
  t.second = 22;
  return t;
}

// The DosStamp of March7th1994().
constexpr uint16_t kFixedDate = 7 | (3 << 5) | (14 << 9);
constexpr uint16_t kFixedTime = 11 | (5 << 5) | (13 << 11);

// A clock fixed at March7th1994().
class FixedClock : public FixedClockEnv {
 public:
  FixedClock() : FixedClockEnv(March7th1994()) {}
};

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_CORE_TEXT_FIXED_CLOCK_H_
