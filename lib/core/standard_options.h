// The two options every program answers when they come first on its
// command line, as Linux users expect: --help prints the usage text and
// --version the program's title line, both with exit code 0.  Everything
// else on the command line keeps the program's own meaning.
#ifndef BREVEL_CORE_STANDARD_OPTIONS_H_
#define BREVEL_CORE_STANDARD_OPTIONS_H_

#include <cstdio>
#include <cstring>

namespace brevel {

enum class StandardOption { kNone, kHelp, kVersion };

inline StandardOption FindStandardOption(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return StandardOption::kNone;
  if (std::strcmp(argv[1], "--help") == 0) return StandardOption::kHelp;
  if (std::strcmp(argv[1], "--version") == 0) return StandardOption::kVersion;
  return StandardOption::kNone;
}

// Answers --help or --version on `out` and returns true when one was given
// (the program then ends with exit code 0); false otherwise.
inline bool AnswerStandardOption(int argc, char** argv, FILE* out, const char* title,
                                 void (*print_usage)(FILE*)) {
  switch (FindStandardOption(argc, argv)) {
    case StandardOption::kHelp:
      print_usage(out);
      return true;
    case StandardOption::kVersion:
      std::fprintf(out, "%s\n", title);
      return true;
    case StandardOption::kNone:
      break;
  }
  return false;
}

}  // namespace brevel

#endif  // BREVEL_CORE_STANDARD_OPTIONS_H_
