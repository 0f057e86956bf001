/*
 * Walks the command words once, sorting each into trial option, unknown option or area name, and
 * stops at the first word it must refuse. The usage text is printed by a separate function that
 * the parser does not call.
 */
#include "bvfix_args.h"

namespace brevel::bvfix {

namespace {

bool IsTrialOption(const char* word) {
  // The tests stop at the first mismatch, so an empty or one-character word is not read past its
  // NUL.
  return (word[0] == '-' || word[0] == '/') && (word[1] == 'n' || word[1] == 'N') && word[2] == '\0';
}

}  // namespace

// args must come in with its defaults, because both fields also record what was already seen. A
// line without an area is not refused here: area stays null and the caller has to check it.
Refusal ParseBvfixArgs(int argc, char** argv, BvfixArgs* args) {
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    // Tested before the general option check, so that -n is not refused as unknown. "/net" does
    // not match, as its third character is not the NUL.
    if (IsTrialOption(word)) {
      if (args->trial) return RefuseSurplusArgument(word);
      args->trial = true;
    } else if (LooksLikeOption(word)) {
      return RefuseUnknownOption(word);
    } else if (args->area != nullptr) {
      return RefuseSurplusArgument(word);
    } else {
      args->area = word;
    }
  }
  return Refusal{};
}

void PrintHelp(FILE* out) {
  std::fprintf(out,
               "Usage: bvfix [-n] <area>\n"
               "       bvfix --help | --version\n"
               "\n"
               "Repairs the damaged native area <area> (its base path, with or without\n"
               "extension, for example /var/spool/fido/mail).  Every message frame found in\n"
               "the data file is copied into a new area, which takes the area's place; the\n"
               "damaged files are kept as <area>.xxd, <area>.xxi and <area>.xxl.  The new\n"
               "area is ordered by date and keeps the users' lastread pointers and, when the\n"
               "damaged BaseHeader is readable, the area's limits and high-water mark.\n"
               "\n"
               "  -n   trial: the same scan and sort in a private scratch area under $TMPDIR\n"
               "       (else /tmp), which is then removed; the area, its lastread file and\n"
               "       its backups are not touched.  Also /n, before or after <area>.\n"
               "\n"
               "Exit codes: 0 the area was repaired (with -n: the area needs no repair);\n"
               "1 a bad command line or an error that stopped the run (with -n also: the\n"
               "area needs a repair).\n");
}

}  // namespace brevel::bvfix
