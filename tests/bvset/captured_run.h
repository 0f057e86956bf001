// Runs one of the programs' Run functions in-process with a command line
// given as strings, capturing what it prints.  Shared by the tests of
// bvset, bvreidx and bvconv.
#ifndef BREVEL_TESTS_BVSET_CAPTURED_RUN_H_
#define BREVEL_TESTS_BVSET_CAPTURED_RUN_H_

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace brevel::testing {

struct ProgramResult {
  int exit_code = -1;
  std::string output;
};

// `run` is RunBvset, RunBvreidx or RunBvconv; `args` excludes the program
// name, which is given as `program`.
template <typename RunFunction>
ProgramResult RunCaptured(RunFunction run, const std::string& program,
                          const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  ProgramResult result;
  result.exit_code = run(static_cast<int>(words.size()), argv.data(), out);
  fclose(out);
  result.output.assign(buffer, size);
  free(buffer);
  return result;
}

// Quotes a word for the shell, for tests that run a program binary.
inline std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_BVSET_CAPTURED_RUN_H_
