#include "run_bvconv.h"

#include <cstdint>
#include <cstdlib>

#include "bvconv_args.h"
#include "copy_message.h"
#include "core/brevel.h"
#include "core/progress.h"
#include "core/standard_options.h"
#include "native/bv_types.h"
#include "platform/env.h"
#include "platform/write_behind_env.h"

namespace brevel::bvconv {

namespace {

// BVCONV prints no banner; --version shows this title.
constexpr char kTitle[] = "BVCONV  Brevel Message Area Conversion Utility, Version 1.11.";

void PrintUsage(FILE* out) {
  fprintf(out, "format:  bvconv <from_name> <from_type>  <to_name> <to_type> <default_zone>\n");
  fprintf(out, "example: bvconv \\msg\\foo     *.msg     \\msg\\foobv  brevel       1\n");
}

void PrintOpenError(FILE* out, const char* name, uint16_t type, const char* purpose) {
  fprintf(out, "Error opening area `%s' (type %d) for %s!\n", name,
          static_cast<int>(static_cast<int16_t>(type)), purpose);
}

// A fatal error ends the run; the areas opened so far are still closed so
// that a native area's lock is released and its index written back.
int Fail(AreaHandle* from, AreaHandle* to) {
  if (to != nullptr) to->ops->CloseArea(to);
  if (from != nullptr) from->ops->CloseArea(from);
  LibraryTerm();
  return 1;
}

}  // namespace

int RunBvconv(int argc, char** argv, FILE* out) {
  if (AnswerStandardOption(argc, argv, out, kTitle, PrintUsage)) return 0;
  if (argc < 6) {
    PrintUsage(out);
    return 1;
  }
  const char* from_name = argv[1];
  const char* to_name = argv[3];
  fprintf(out, "Converting area %s...\n", from_name);

  const uint16_t from_type = AreaTypeFromWord(argv[2]);
  InitRecord init = {};
  init.default_zone = static_cast<uint16_t>(ParseShort(argv[5]));
  LibraryInit(&init);

  AreaHandle* from = OpenArea(from_name, OPEN_EXISTING, from_type);
  if (from == nullptr) {
    PrintOpenError(out, from_name, from_type, "read");
    return Fail(nullptr, nullptr);
  }
  from->ops->LockArea(from);

  const uint16_t to_type = AreaTypeFromWord(argv[4]);
  AreaHandle* to = OpenArea(to_name, OPEN_CREATE_IF_NEEDED, to_type);
  if (to == nullptr) {
    PrintOpenError(out, to_name, to_type, "write");
    return Fail(from, nullptr);
  }
  // While a native destination is locked no other program changes it, and
  // none can open it: its writes are gathered in memory and reach the disk
  // in large pieces, all of them before the lock is given up.
  platform::WriteBehindEnv write_behind(platform::GetEnv());
  platform::WriteBehindEnv index_behind(&write_behind);
  platform::ScopedEnv gathered(&index_behind);
  if (to->ops->LockArea(to) == 0 && to_type == AREA_TYPE_NATIVE) {
    write_behind.Watch(native::BvdOf(to)->data_fd);
    index_behind.Watch(native::BvdOf(to)->index_fd);
  }

  auto* text_buffer = static_cast<uint8_t*>(malloc(kTextPiece));
  if (text_buffer == nullptr) {
    fprintf(out, "Error!  Ran out of memory...\n");
    return Fail(from, to);
  }

  // high_msg is read again for every message: the source may grow.
  for (uint32_t number = 1; number <= from->high_msg; ++number) {
    if (number % 5 == 0) {
      PrintProgressCount(out, "Msg: ", static_cast<long>(static_cast<int32_t>(number)));
      FlushProgress(out);
    }
    CopyMessage(from, number, to, text_buffer, out);
  }

  free(text_buffer);
  // The gathered messages go to disk before the index that names them.
  if (!write_behind.Flush() || !index_behind.Flush()) {
    fprintf(out, "\nError writing to output area (%d).\n", static_cast<int>(ERR_WRITE));
    return Fail(from, to);
  }
  // Closing ends each area's lock and writes a native index back.
  to->ops->CloseArea(to);
  from->ops->CloseArea(from);
  LibraryTerm();
  fprintf(out, "\nDone!\n");
  return 0;
}

}  // namespace brevel::bvconv
