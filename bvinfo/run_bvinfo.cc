#include <cstdio>

#include "run_bvinfo.h"

#include "area_files.h"
#include "core/standard_options.h"
#include "dump.h"
#include "native/bv_format.h"
#include "platform/env.h"
#include "reporter.h"

namespace brevel::bvinfo {
namespace {

// The mode a word asks for: "-q", "-b" or "-e", in either case and after
// '-' or '/'; false for any other word.
bool ModeOption(const char* word, Modes* modes) {
  if ((word[0] != '-' && word[0] != '/') || word[1] == '\0' || word[2] != '\0') return false;
  switch (word[1]) {
    case 'q': case 'Q':
      modes->quiet = true;
      return true;
    case 'b': case 'B':
      modes->quiet = modes->bugfind = true;
      return true;
    case 'e': case 'E':
      modes->quiet = modes->bugfind = modes->errorlevel = true;
      return true;
    default:
      return false;
  }
}

// The area name and at most one mode option, in either order.  Refused:
// any other word that starts with '-', a second option and a second name.
Refusal ParseArgs(int argc, char** argv, const char** area, Modes* modes) {
  bool have_option = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    Modes asked;
    if (ModeOption(word, &asked)) {
      if (have_option) return RefuseSurplusArgument(word);
      have_option = true;
      *modes = asked;
    } else if (LooksLikeOption(word)) {
      return RefuseUnknownOption(word);
    } else if (*area != nullptr) {
      return RefuseSurplusArgument(word);
    } else {
      *area = word;
    }
  }
  return Refusal{};
}

constexpr char kTitle[] = "BVINFO  BrevelMail Database Diagnostic Utility, Version 1.11.";

void PrintBanner() {
  std::printf("\n%s\n", kTitle);
  std::printf("Reads a native message area and reports on it; never changes it.\n");
  std::printf("\n");
}

void PrintUsage() {
  std::printf("Command-line format:\n\n");
  std::printf("BVINFO <area name> [<options>...]\n\n");
  std::printf(
      "BVINFO will display a diagnostic dump of the headers for the specified\n"
      "message area, and it will report any problems which are found.  BVINFO\n"
      "supports the following options:\n\n");
  std::printf(
      "      -q   Quiet mode.  Only display one line per message.\n"
      "      -b   Bugfind mode.  Only print messages if an error occurs.\n"
      "      -e   Errorlevel mode.  Only print messages if an error occurs,\n"
      "           and BVINFO returns a non-zero errorlevel instead of pausing\n"
      "           when it discovers a problem.\n");
}

void PrintHelp(FILE*) {
  std::printf(
      "Usage: bvinfo <area> [-q | -b | -e]\n"
      "       bvinfo --help | --version\n"
      "\n"
      "Prints a diagnostic dump of the native area <area> (its base path, with or\n"
      "without extension, for example /var/spool/fido/mail): the BaseHeader and every\n"
      "frame of the message chain and of the free chain, each field checked.  It only\n"
      "reads the area.  The option may stand before or after the name, in either\n"
      "case, after '-' or '/':\n"
      "\n"
      "  -q   quiet: one line per frame, and the notes of problems\n"
      "  -b   bugfind: only the notes of problems\n"
      "  -e   errorlevel: like -b, and the first problem ends the run with exit code 1\n"
      "       instead of asking whether to go on\n"
      "\n"
      "After a problem bvinfo asks for a key: ESC stops, any other key goes on.  The\n"
      "key is read from the terminal, or from standard input when that is no\n"
      "terminal; the end of the input counts as ESC.\n"
      "\n"
      "While it reads, bvinfo holds the area's lock, so no program changes the area\n"
      "meanwhile.\n"
      "\n"
      "Exit codes: 0 both chains were walked and no problem was found; 1 a bad\n"
      "command line, a file that cannot be opened, ESC at a prompt, -e met a problem,\n"
      "or a problem was found; 2 another program kept the area locked, nothing was\n"
      "checked; 255 the data file is shorter than its BaseHeader.\n");
}

int OpenForReading(const std::string& name) {
  platform::OpenOptions options;
  options.access = platform::Access::kRead;
  options.share = platform::Share::kDenyNone;
  return platform::GetEnv()->Open(name, options);
}

// True when the last message the BaseHeader counts still has the
// placeholder IndexRecord (no frame) that a program gives a message it is
// creating: the frame follows in the program's next change.
bool MessageBeingCreated(int data_fd, int index_fd) {
  platform::Env* env = platform::GetEnv();
  uint8_t header[native::kBaseHeaderSize];
  if (env->ReadAt(data_fd, 0, header, sizeof header) != static_cast<int64_t>(sizeof header)) return false;
  const uint32_t num_msg = native::DecodeBaseHeader(header).num_msg;
  if (num_msg == 0) return false;
  uint8_t record[native::kIndexRecordSize];
  const int64_t at = static_cast<int64_t>(num_msg - 1) * native::kIndexRecordSize;
  if (env->ReadAt(index_fd, at, record, sizeof record) != static_cast<int64_t>(sizeof record)) return false;
  return native::DecodeIndexRecord(record).idxofs == native::NULL_FRAME;
}

enum class Hold { kHeld, kBusy, kNoIndex };

// Holds the area's lock byte with a read lock, so that no program changes
// the area while it is walked and the dump shows a state the area really
// was in.  Tried as often as the library tries its lock, a second apart;
// a message that another program has begun to create but not yet written
// gets the same time to be finished.  After that the area is dumped as it
// is: a message that stays half created is damage.  The index is opened
// under the lock: a program that replaces it must hold the lock, so the
// file opened is the one that goes with the data.
Hold HoldAreaForReading(int data_fd, const std::string& index_name, int* index_fd) {
  platform::Env* env = platform::GetEnv();
  for (int attempt = 1; attempt <= kLockTries; ++attempt) {
    if (env->ReadLockRegion(data_fd, 0, 1)) {
      *index_fd = OpenForReading(index_name);
      if (*index_fd < 0) return Hold::kNoIndex;
      if (attempt == kLockTries || !MessageBeingCreated(data_fd, *index_fd)) return Hold::kHeld;
      env->Close(*index_fd);
      *index_fd = -1;
      env->UnlockRegion(data_fd, 0, 1);
    }
    if (attempt < kLockTries) env->SleepSeconds(1);
  }
  return Hold::kBusy;
}

}  // namespace

int RunBvinfo(int argc, char** argv) {
  if (AnswerStandardOption(argc, argv, stdout, kTitle, PrintHelp)) return 0;
  const char* area = nullptr;
  Modes modes;
  const Refusal refusal = ParseArgs(argc, argv, &area, &modes);
  if (!modes.quiet) PrintBanner();
  if (refusal.refused()) std::printf("%s\n", refusal.line.c_str());
  if (refusal.refused() || area == nullptr) {
    PrintUsage();
    return 1;
  }
  AreaFiles files;
  if (!AreaFileNames(area, &files)) {
    std::printf("error: area name too long; file names are limited to %d characters.\n",
                static_cast<int>(kFileNameBuffer - 1));
    return 1;
  }
  const int data_fd = OpenForReading(files.data);
  if (data_fd < 0) {
    std::printf("error opening data file %s for read.\n", files.data.c_str());
    return 1;
  }
  int index_fd = -1;
  const Hold hold = HoldAreaForReading(data_fd, files.index, &index_fd);
  if (hold == Hold::kBusy) {
    std::printf("Area %s is busy: another program kept it locked.  Nothing was checked;\n"
                "try again later.\n",
                files.area.c_str());
    platform::GetEnv()->Close(data_fd);
    return kExitAreaBusy;
  }
  if (hold == Hold::kNoIndex) {
    std::printf("error opening index file %s for read.\n", files.index.c_str());
    platform::GetEnv()->Close(data_fd);
    return 1;
  }
  Reporter reporter(modes, files.area);
  const int result = DumpArea(data_fd, index_fd, files.area.c_str(), &reporter);
  platform::GetEnv()->Close(index_fd);
  platform::GetEnv()->Close(data_fd);
  return result;
}

}  // namespace brevel::bvinfo
