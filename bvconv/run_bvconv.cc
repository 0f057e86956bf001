#include "run_bvconv.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>

#include "bvconv_args.h"
#include "copy_message.h"
#include "pending_copies.h"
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

void PrintHelp(FILE* out) {
  fprintf(out,
          "Usage: bvconv <from_name> <from_type> <to_name> <to_type> <default_zone>\n"
          "       bvconv --help | --version\n"
          "\n"
          "Copies every message of one area into another, converting between a *.MSG\n"
          "directory and a native area.  The destination is created when missing; its\n"
          "messages are numbered afresh and the reply links are cleared.\n"
          "\n"
          "  <from_name>, <to_name>  a *.MSG directory, or a native area's base path\n"
          "                          without extension\n"
          "  <from_type>, <to_type>  '*.msg' for a *.MSG directory, brevel for a native\n"
          "                          area (either in any case), or a type number such as\n"
          "                          129 (an echo *.MSG area)\n"
          "  <default_zone>          the zone of *.MSG addresses that name none\n"
          "\n"
          "Quote '*.msg' so that the shell does not expand it.\n"
          "\n"
          "Example: bvconv /var/spool/fido/netmail '*.msg' /var/spool/fido/mail brevel 2\n"
          "\n"
          "Exit codes: 0 every message was copied; 1 a bad command line, an area that\n"
          "cannot be opened or created, or a destination that cannot be written; 2 some\n"
          "messages could not be copied (each is reported, none is left half copied).\n");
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
  if (AnswerStandardOption(argc, argv, out, kTitle, PrintHelp)) return 0;
  BvconvArgs args;
  const Refusal refusal = ParseBvconvArgs(argc, argv, &args);
  if (refusal.refused()) fprintf(out, "%s\n", refusal.line.c_str());
  if (!args.complete) {
    PrintUsage(out);
    return 1;
  }
  const char* from_name = args.from_name;
  const char* to_name = args.to_name;
  fprintf(out, "Converting area %s...\n", from_name);

  const uint16_t from_type = args.from_type;
  InitRecord init = {};
  init.default_zone = args.default_zone;
  LibraryInit(&init);

  AreaHandle* from = OpenArea(from_name, OPEN_EXISTING, from_type);
  if (from == nullptr) {
    PrintOpenError(out, from_name, from_type, "read");
    return Fail(nullptr, nullptr);
  }
  from->ops->LockArea(from);

  const uint16_t to_type = args.to_type;
  AreaHandle* to = OpenArea(to_name, OPEN_CREATE_IF_NEEDED, to_type);
  if (to == nullptr) {
    PrintOpenError(out, to_name, to_type, "write");
    return Fail(from, nullptr);
  }
  // While a native destination is locked no other program changes it, and
  // none can open it: its writes are gathered in memory and reach the disk
  // in large pieces, a batch of messages at a time; a batch that cannot be
  // written is reported message by message and taken back.  They go out in
  // the order the library made them, so that a run killed meanwhile leaves
  // the area as the library alone would: the tossers that store into it
  // after the kill link their messages to its last whole one.  The index
  // stays in memory under the lock and is written once, at the end.
  platform::WriteBehindEnv write_behind(platform::GetEnv());
  platform::ScopedEnv gathered(&write_behind);
  const bool destination_locked = to->ops->LockArea(to) == 0;
  std::optional<PendingCopies> pending;
  if (destination_locked && to_type == AREA_TYPE_NATIVE) {
    write_behind.Watch(native::BvdOf(to)->data_fd);
    pending.emplace(to, out, [&write_behind] { return write_behind.Flush(); });
  }

  auto* text_buffer = static_cast<uint8_t*>(malloc(kTextPiece));
  if (text_buffer == nullptr) {
    fprintf(out, "Error!  Ran out of memory...\n");
    return Fail(from, to);
  }

  // high_msg is read again for every message: the source may grow.
  uint32_t not_copied = 0;
  for (uint32_t number = 1; number <= from->high_msg; ++number) {
    if (number % 5 == 0) {
      PrintProgressCount(out, "Msg: ", static_cast<long>(number));
      FlushProgress(out);
    }
    const CopyResult copied = CopyMessage(from, number, to, text_buffer, out, pending ? &*pending : nullptr);
    if (copied == CopyResult::kRefusedLink) {
      free(text_buffer);
      fprintf(out,
              "Error!  A symbolic link or special file stands where a new message of `%s' would go;\n"
              "nothing is written through it.  Remove it and run BVCONV again.\n",
              to_name);
      return Fail(from, to);
    }
    if (copied == CopyResult::kFailed) ++not_copied;
  }

  free(text_buffer);
  // The last batch; after it, every copied message has reached the disk,
  // and what may be left in memory belongs to messages that were reported
  // and taken away.  The unlock writes the index, and says whether it could.
  if (pending) {
    pending->WriteOut();
    not_copied += pending->failed();
  }
  const bool data_written = write_behind.Flush();
  const bool index_written = !destination_locked || to->ops->UnlockArea(to) == 0;
  if (!index_written || (!data_written && not_copied == 0)) {
    fprintf(out, "\nError writing to output area (%d).\n", static_cast<int>(ERR_WRITE));
    // Its messages are whole in the data file: the index can be rebuilt.
    if (!index_written && (to->area_type & AREA_TYPE_NATIVE) != 0) {
      fprintf(out, "The index of `%s' could not be written; rebuild it with BVREIDX.\n", to_name);
    }
    return Fail(from, to);
  }
  const bool destination_closed = to->ops->CloseArea(to) == 0;
  from->ops->CloseArea(from);
  LibraryTerm();
  if (!destination_closed) {
    fprintf(out, "\nError writing to output area (%d).\n", static_cast<int>(ERR_WRITE));
    return 1;
  }
  if (not_copied != 0) {
    fprintf(out, "\n%lu message%s could not be copied; see the errors above.\n",
            static_cast<unsigned long>(not_copied), not_copied == 1 ? "" : "s");
    return kExitNotAllCopied;
  }
  fprintf(out, "\nDone!\n");
  return 0;
}

}  // namespace brevel::bvconv
