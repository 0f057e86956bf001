// A whole BVFIX run in-process, its output captured: shared by the tests
// of the program's runs.
#ifndef BREVEL_TESTS_BVFIX_FIX_RUN_H_
#define BREVEL_TESTS_BVFIX_FIX_RUN_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_bvfix.h"

namespace brevel::bvfix {

inline constexpr char kBanner[] =
    "\nBVFIX  Brevel Message Area Repair and Reconstruction  Version 1.11\n"
    "Free software for sysops; it keeps the damaged files as backups.\n\n";

struct FixRun {
  int code;
  std::string output;
};

inline FixRun RunFix(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"bvfix"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  const int code = RunBvfix(static_cast<int>(words.size()), argv.data());
  return {code, ::testing::internal::GetCapturedStdout()};
}

}  // namespace brevel::bvfix

#endif  // BREVEL_TESTS_BVFIX_FIX_RUN_H_
