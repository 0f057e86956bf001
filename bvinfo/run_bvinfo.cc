#include <strings.h>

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

// Only the second argument is looked at; anything else there is ignored.
Modes ParseOption(const char* option) {
  Modes modes;
  if (option == nullptr) return modes;
  auto is = [option](const char* letter) {
    return (option[0] == '-' || option[0] == '/') && strcasecmp(option + 1, letter) == 0;
  };
  if (is("q")) {
    modes.quiet = true;
  } else if (is("b")) {
    modes.quiet = modes.bugfind = true;
  } else if (is("e")) {
    modes.quiet = modes.bugfind = modes.errorlevel = true;
  }
  return modes;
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
  if (AnswerStandardOption(argc, argv, stdout, kTitle, [](FILE*) { PrintUsage(); })) return 0;
  const Modes modes = ParseOption(argc > 2 ? argv[2] : nullptr);
  if (!modes.quiet) PrintBanner();
  if (argc < 2) {
    PrintUsage();
    return 1;
  }
  AreaFiles files;
  if (!AreaFileNames(argv[1], &files)) {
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
