// How long the kill and concurrency tests run: a few seconds by default,
// longer with BV_STRESS_SECONDS=<n>.
#ifndef BREVEL_TESTS_RELIABILITY_STRESS_TIME_H_
#define BREVEL_TESTS_RELIABILITY_STRESS_TIME_H_

#include <cstdlib>

namespace brevel::testing {

inline double StressSeconds(double default_seconds) {
  const char* text = std::getenv("BV_STRESS_SECONDS");
  if (text == nullptr || *text == '\0') return default_seconds;
  const double seconds = std::atof(text);
  return seconds > 0 ? seconds : default_seconds;
}

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_RELIABILITY_STRESS_TIME_H_
