// What every program does with its command line before it opens anything:
// --help (or -h) prints the program's help text and --version its title
// line, both with exit code 0, wherever they stand on the command line.
// Every other argument must be one the program knows; an unknown option, a
// surplus argument or a number that is not a number is refused with one
// line naming it, the program's usage lines and exit code 1.
#ifndef BREVEL_CORE_STANDARD_OPTIONS_H_
#define BREVEL_CORE_STANDARD_OPTIONS_H_

#include <cstdio>
#include <cstring>
#include <string>

namespace brevel {

enum class StandardOption { kNone, kHelp, kVersion };

// The first --help, -h or --version on the command line.
inline StandardOption FindStandardOption(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      return StandardOption::kHelp;
    }
    if (std::strcmp(argv[i], "--version") == 0) return StandardOption::kVersion;
  }
  return StandardOption::kNone;
}

// Answers --help or --version on `out` and returns true when one was given
// (the program then ends with exit code 0); false otherwise.
inline bool AnswerStandardOption(int argc, char** argv, FILE* out, const char* title,
                                 void (*print_help)(FILE*)) {
  switch (FindStandardOption(argc, argv)) {
    case StandardOption::kHelp:
      print_help(out);
      return true;
    case StandardOption::kVersion:
      std::fprintf(out, "%s\n", title);
      return true;
    case StandardOption::kNone:
      break;
  }
  return false;
}

// A word that asks for an option: '-' and at least one more character.
// A '/' starts a path here; the programs that take DOS-style "/X" options
// look for their own letters themselves.
inline bool LooksLikeOption(const char* word) { return word[0] == '-' && word[1] != '\0'; }

// Why a command line was refused: one line naming the argument.  Empty
// when the command line is sound.
struct Refusal {
  std::string line;
  bool refused() const { return !line.empty(); }
};

inline Refusal RefuseUnknownOption(const char* word) {
  return Refusal{std::string("Error!  Unknown option `") + word + "'."};
}
inline Refusal RefuseSurplusArgument(const char* word) {
  return Refusal{std::string("Error!  Unexpected argument `") + word + "'."};
}
inline Refusal RefuseNotANumber(const char* word, const char* what) {
  return Refusal{std::string("Error!  `") + word + "' is not " + what + "."};
}

// The check of a program that takes up to `most` plain arguments and no
// option of its own: a word that looks like an option, or one more
// argument than `most`, is refused.
inline Refusal RefuseOptionsAndSurplus(int argc, char** argv, int most) {
  int plain = 0;
  for (int i = 1; i < argc; ++i) {
    if (LooksLikeOption(argv[i])) return RefuseUnknownOption(argv[i]);
    if (++plain > most) return RefuseSurplusArgument(argv[i]);
  }
  return Refusal{};
}

}  // namespace brevel

#endif  // BREVEL_CORE_STANDARD_OPTIONS_H_
