/*
 * Shows the limits in a data file's BaseHeader and, when numbers are given, changes them. RunBvset
 * checks the command line and builds the file name before it opens anything, then locks, reads,
 * decodes, changes, encodes and writes the header in that order. The lock is held from before the
 * read until after the write, which makes the change a single step for programs that take the same
 * lock. A failure on the way prints one message and returns 1.
 */
#include "run_bvset.h"

#include <cstdint>
#include <string>

#include "bvset_args.h"
#include "core/standard_options.h"
#include "native/bv_format.h"
#include "native/bv_lock.h"
#include "platform/env.h"

namespace brevel::bvset {

namespace {

using platform::Env;

// Data file names are built in a buffer of this size, NUL included.
constexpr size_t kFileNameBuffer = 120;

constexpr char kTitle[] = "BVSET  Brevel High-Message Adjustment Utility, Version 1.11.";

void PrintBanner(FILE* out) {
  fprintf(out, "\n%s\n", kTitle);
  fprintf(out, "Shows and changes the retention limits of a Brevel message area.\n");
  fprintf(out, "\n");
}

void PrintUsage(FILE* out) {
  fprintf(out, "Error!  Command-line format:\n\n");
  fprintf(out, "BVSET <areaname> <max_msgs> <msgs_to_skip> <days_to_keep>\n");
}

void PrintHelp(FILE* out) {
  fprintf(out,
          "Usage: bvset <area> [<max_msgs> [<msgs_to_skip> [<days_to_keep>]]]\n"
          "       bvset --help | --version\n"
          "\n"
          "Shows the retention limits of the native area <area> (its base path, with or\n"
          "without the .bvd extension) and, given numbers, changes them.  A number left\n"
          "off leaves its limit, and every limit after it, unchanged.\n"
          "\n"
          "  <max_msgs>      the most messages to keep; 0 means no limit\n"
          "  <msgs_to_skip>  how many of the oldest messages the purge never removes\n"
          "  <days_to_keep>  an age limit in days, kept for other mail programs\n"
          "\n"
          "Each number is a whole decimal number from -2147483648 to 4294967295 (-1\n"
          "stores 4294967295; <days_to_keep> keeps its low 16 bits).\n"
          "\n"
          "Example: bvset /var/spool/fido/mail 500 10 30\n"
          "\n"
          "Exit codes: 0 the limits were shown (and changed); 1 a bad command line,\n"
          "or the data file could not be opened, read, locked or written.\n");
}

// Mail programs change the BaseHeader inside the lock on byte 0 of the data
// file.  BVSET takes the same lock, with the same five tries a second
// apart, so that it never writes back counts that changed meanwhile.
bool LockHeader(Env* env, int fd) {
  // No wait follows the last try, so five tries sleep four seconds at most before the caller gives
  // up.
  for (int attempt = 1; attempt <= native::LOCK_TRIES; ++attempt) {
    if (env->LockRegion(fd, 0, 1)) return true;
    if (attempt < native::LOCK_TRIES) env->SleepSeconds(1);
  }
  return false;
}

// A short read counts as a failure, so a file smaller than the header is refused and a partly
// filled buffer is never decoded.
bool ReadHeader(Env* env, int fd, uint8_t bytes[native::kBaseHeaderSize]) {
  return env->Seek(fd, 0, platform::Whence::kSet) == 0 &&
         env->Read(fd, bytes, native::kBaseHeaderSize) ==
             static_cast<int64_t>(native::kBaseHeaderSize);
}

// The seek back to 0 is needed because ReadHeader leaves the position just after the header;
// without it the write would land on the bytes that follow.
bool WriteHeader(Env* env, int fd, const uint8_t bytes[native::kBaseHeaderSize]) {
  return env->Seek(fd, 0, platform::Whence::kSet) == 0 &&
         env->Write(fd, bytes, native::kBaseHeaderSize) ==
             static_cast<int64_t>(native::kBaseHeaderSize);
}

void PrintSettings(FILE* out, const native::BaseHeader& header) {
  fprintf(out, "Settings:  Max Messages   = %lu\n", static_cast<unsigned long>(header.max_msg));
  fprintf(out, "           Protected Msgs = %lu\n", static_cast<unsigned long>(header.skip_msg));
  fprintf(out, "           Days to keep   = %u\n", static_cast<unsigned>(header.keep_days));
}

}  // namespace

int RunBvset(int argc, char** argv, FILE* out) {
  // Answered before the banner, so these options return 0 without a file being opened.
  if (AnswerStandardOption(argc, argv, out, kTitle, PrintHelp)) return 0;
  PrintBanner(out);
  BvsetArgs args;
  const Refusal refusal = ParseBvsetArgs(argc, argv, &args);
  if (refusal.refused()) fprintf(out, "%s\n", refusal.line.c_str());
  // A line with no argument at all is no refusal, so it prints the usage text without a line of
  // complaint before it.
  if (refusal.refused() || args.area == nullptr) {
    PrintUsage(out);
    return 1;
  }
  // The extension is cut before it is added, so "mail" and "mail.bvd" both give "mail.Bvd".
  const std::string data_name = StripDataExtension(args.area) + ".Bvd";
  // The 1 is for the NUL: the longest full name is 119 characters, which leaves 115 for the area
  // name once the four of ".Bvd" are taken off.
  if (data_name.size() + 1 > kFileNameBuffer) {
    fprintf(out, "Error!  The area name `%s' is too long (at most %d characters).\n", args.area,
            static_cast<int>(kFileNameBuffer - 1 - 4));
    return 1;
  }
  const size_t numbers = args.numbers.size();

  Env* env = platform::GetEnv();
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  // Other programs may keep the file open at the same time; the lock on byte 0 is what keeps
  // header changes apart.
  options.share = platform::Share::kDenyNone;
  const int fd = env->Open(data_name, options);
  if (fd < 0) {
    fprintf(out, "Fatal error opening `%s'!\n", data_name.c_str());
    return 1;
  }
  // Taken even when the limits are only shown, so a locked area cannot be displayed either.
  if (!LockHeader(env, fd)) {
    fprintf(out, "Error!  `%s' is locked by another program; nothing was changed.\n",
            data_name.c_str());
    env->Close(fd);
    return 1;
  }

  uint8_t bytes[native::kBaseHeaderSize];
  if (!ReadHeader(env, fd, bytes)) {
    fprintf(out, "Error reading brevelfile!\n");
    env->Close(fd);
    return 1;
  }
  native::BaseHeader header = native::DecodeBaseHeader(bytes);
  // Without numbers nothing is written. Otherwise the fields not set here are encoded again with
  // the values just read under the lock.
  if (numbers > 0) {
    // A number left off leaves its field, and every field after it, alone.
    header.max_msg = ParseNumber(args.numbers[0]);
    if (numbers > 1) header.skip_msg = ParseNumber(args.numbers[1]);
    // The cast keeps the low 16 bits: 65537 is stored as 1, and -1 as 65535.
    if (numbers > 2) header.keep_days = static_cast<uint16_t>(ParseNumber(args.numbers[2]));
    native::EncodeBaseHeader(header, bytes);
    if (!WriteHeader(env, fd, bytes)) {
      fprintf(out, "Error writing brevelfile!\n");
      env->Close(fd);
      return 1;
    }
  }
  env->UnlockRegion(fd, 0, 1);

  // Printed from the decoded header, so a changed limit appears as it was stored, after any wrap:
  // -1 for max_msgs shows 4294967295.
  PrintSettings(out, header);
  env->Close(fd);
  if (numbers > 0) fprintf(out, "Done.\n");
  return 0;
}

}  // namespace brevel::bvset
