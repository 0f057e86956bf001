#include "run_bvexport.h"

#include <cctype>
#include <cinttypes>
#include <string>

#include "area_files.h"
#include "bvexport_args.h"
#include "charset.h"
#include "core/brevel.h"
#include "decoded_message.h"
#include "export_output.h"
#include "jsonl_writer.h"
#include "mbox_writer.h"
#include "message_reader.h"
#include "platform/env.h"

namespace brevel::bvexport {

namespace {

constexpr char kTitle[] = "BVEXPORT  Brevel Message Area Export Utility, Version 1.11.";
// A native area whose lock another program holds is tried this often, a
// second apart, as the library tries its own lock.
constexpr int kOpenTries = 5;

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: bvexport <area> [--type native|msg] [--format mbox|jsonl]\n"
               "                [--charset NAME] [--output FILE]\n"
               "Writes every message of a native area (base path, the default) or of a *.MSG\n"
               "directory (--type msg) as an mbox (mboxrd, the default) or as JSON lines, to\n"
               "standard output or to FILE.  Texts are converted to UTF-8 from the charset\n"
               "their CHRS kludge names, else from NAME (default CP437).\n"
               "Exit codes: 0 every message that could be read was written (busy ones are\n"
               "skipped and named on standard error); 1 a refused command line, an area that\n"
               "cannot be opened or read, or an export that cannot be written.\n");
}

// The texts complete the sentence "cannot open area '...': " that RunBvexport prints.
const char* AreaError(uint16_t error) {
  switch (error) {
    case ERR_NOT_FOUND:
      return "no such area";
    case ERR_BAD_FILE:
      return "its header is damaged";
    case ERR_SHARING:
      return "another program holds it";
    case ERR_NO_MEMORY:
      return "out of memory";
    case ERR_BAD_ARG:
      return "the name is not valid";
    default:
      return "library error";
  }
}

// Only ERR_SHARING is worth waiting for; other errors return at once. The fifth attempt returns
// without a sleep, so a held area costs about four seconds. On a null result last_error still
// belongs to the last OpenArea, and callers rely on that.
AreaHandle* OpenWithRetries(const std::string& name, uint16_t type) {
  for (int attempt = 1;; ++attempt) {
    AreaHandle* area = OpenArea(name.c_str(), OPEN_EXISTING, type);
    if (area != nullptr || last_error != ERR_SHARING || attempt == kOpenTries) return area;
    platform::GetEnv()->SleepSeconds(1);
  }
}

// The name without a ".bvd" or ".bvi" (any case), or the name itself.
std::string WithoutAreaExtension(const std::string& name) {
  // A name of four characters or fewer is left alone, so the base path is never empty: ".bvd"
  // stays ".bvd", while "HARBOUR.BVD" becomes "HARBOUR".
  if (name.size() <= 4) return name;
  std::string extension = name.substr(name.size() - 4);
  // std::tolower is undefined for negative values other than EOF, hence the cast for bytes beyond
  // ASCII.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".bvd" || extension == ".bvi" ? name.substr(0, name.size() - 4) : name;
}

// A native area is named by its base path, or by the name of its data or
// index file as the other programs take it ("harbour.bvd").  `opened_as`
// receives the name that opened.
AreaHandle* OpenExportArea(const ExportOptions& options, std::string* opened_as) {
  *opened_as = options.area;
  AreaHandle* area = OpenWithRetries(options.area, options.area_type);
  // The name is tried as given first, so an area whose base path really ends in ".bvd" is still
  // found. Only a native area that was not found gets the second try; one that is damaged or held
  // keeps its own error.
  if (area != nullptr || last_error != ERR_NOT_FOUND || options.area_type != AREA_TYPE_NATIVE) return area;
  const std::string base = WithoutAreaExtension(options.area);
  if (base == options.area) return area;
  *opened_as = base;
  return OpenWithRetries(base, options.area_type);
}

// How often the same lookup may fail in a row before the area counts as
// damaged there.
constexpr uint32_t kSameFailures = 20;

// Messages in the export, and those reported as busy or gone. Gaps in the numbers of a *.MSG area
// enter neither count.
struct Counts {
  uint64_t written = 0;
  uint64_t skipped = 0;
};

// Ends a failed run; `output` and `area` are null when there is nothing to abandon or close.
// Callers build `text` before the call, so a last_error in it is read before the cleanup here can
// change it. The area is closed before LibraryTerm.
int Fail(FILE* err, const std::string& text, ExportOutput* output, AreaHandle* area) {
  std::fprintf(err, "bvexport: %s\n", text.c_str());
  if (output != nullptr) output->Abandon();
  if (area != nullptr) area->ops->CloseArea(area);
  LibraryTerm();
  return 1;
}

}  // namespace

int RunBvexport(int argc, char** argv, FILE* out, FILE* err) {
  ExportOptions options;
  std::string reason;
  switch (ParseExportArgs(argc, argv, &options, &reason)) {
    case ArgsAction::kHelp:
      PrintUsage(out);
      return 0;
    case ArgsAction::kVersion:
      std::fprintf(out, "%s\n", kTitle);
      return 0;
    case ArgsAction::kRefuse:
      std::fprintf(err, "bvexport: %s\n", reason.c_str());
      PrintUsage(err);
      return 1;
    case ArgsAction::kRun:
      break;
  }

  ConverterSet converters;
  const Charset fallback = CharsetFromName(options.charset);
  if (converters.For(fallback) == nullptr) {
    return Fail(err, "unknown charset '" + options.charset + "'", nullptr, nullptr);
  }

  std::string area_name;
  AreaHandle* area = OpenExportArea(options, &area_name);
  if (area == nullptr) {
    return Fail(err, "cannot open area '" + options.area + "': " + AreaError(last_error), nullptr, nullptr);
  }

  ExportOutput output(out);
  if (!options.output.empty() && IsAreaFile(options.output, area_name, options.area_type)) {
    return Fail(err, "the output " + options.output + " is a file of the area itself", nullptr, area);
  }
  if (!options.output.empty() && !output.OpenFile(options.output, &reason)) {
    return Fail(err, reason, nullptr, area);
  }

  Counts counts;
  StoredMessage stored;
  const auto cannot_read = [&](uint32_t number) {
    return Fail(err,
                "message " + std::to_string(number) + " of '" + options.area + "' cannot be read (library error " +
                    std::to_string(last_error) + ")",
                &output, area);
  };
  const auto skip = [&](uint32_t number, const char* why) {
    std::fprintf(err, "bvexport: message %" PRIu32 " %s; skipped\n", number, why);
    ++counts.skipped;
  };
  // Writes what was read; false when the output failed (Commit says why).
  const auto write = [&](uint32_t number) {
    const DecodedMessage message = DecodeMessage(stored, fallback, &converters);
    if (!message.unknown_charset.empty()) {
      std::fprintf(err, "bvexport: message %" PRIu32 ": unknown charset '%s', read as %s\n", number,
                   message.unknown_charset.c_str(), message.charset.c_str());
    }
    if (!output.Write(options.format == Format::kMbox ? MboxEntry(message) : JsonLine(message))) return false;
    ++counts.written;
    return true;
  };

  if (options.area_type == AREA_TYPE_MSG) {
    // A *.MSG message keeps its number, the name of its file: the numbers
    // run up to the highest as the area was opened, with gaps.
    for (uint32_t number = 1; number <= area->high_msg && number != 0; ++number) {
      const ReadOutcome outcome = ReadStoredMessage(area, number, 0, &stored);
      if (outcome == ReadOutcome::kFailed) return cannot_read(number);
      if (outcome == ReadOutcome::kBusy) skip(number, "is being changed by another program");
      if (outcome == ReadOutcome::kRead && !write(number)) break;
    }
  } else {
    // A native message keeps its UID, while its number falls whenever
    // another program kills or purges a message before it: the walk goes
    // from UID to UID.  Messages stored after the area was opened (UIDs
    // from end_uid on) are left for the next run; one removed before the
    // walk reaches it is simply no longer there.
    const uint32_t next_uid = area->ops->GetNextUid(area);
    const uint32_t end_uid = next_uid != 0 ? next_uid : 0xFFFFFFFFu;  // 0: no counter, no end known
    uint32_t after = 0;  // the UID of the last message exported or skipped
    // A lookup that does not hold (another program renumbered meanwhile)
    // is made again; the same one failing again and again is no change in
    // progress but a damaged area, whose chain and index disagree.
    uint32_t last_number = 0, last_uid = 0, same_failures = 0;
    while (after < end_uid - 1) {
      const uint32_t number = area->ops->UidToNumber(area, after + 1, LOOKUP_NEXT_HIGHER);
      if (number == 0) break;
      const uint32_t uid = number != kFailed ? area->ops->NumberToUid(area, number) : kFailed;
      if (uid != kFailed && (uid >= end_uid || uid <= after)) break;
      // No message with a UID between `after` and `uid` may be passed by:
      // one that another program's purge moved down between the two
      // lookups is now the one before `uid`.  A number past the end (the
      // purge shortened the area for a moment) is looked up again too.
      const uint32_t before = uid != kFailed && number > 1 ? area->ops->NumberToUid(area, number - 1) : 0;
      const bool holds = uid != kFailed && (before == kFailed || before <= after);
      const ReadOutcome outcome = holds ? ReadStoredMessage(area, number, uid, &stored) : ReadOutcome::kMoved;
      if (outcome == ReadOutcome::kFailed) return cannot_read(number);
      if (outcome == ReadOutcome::kGone || outcome == ReadOutcome::kMoved) {
        same_failures = number == last_number && uid == last_uid ? same_failures + 1 : 0;
        last_number = number;
        last_uid = uid;
        if (same_failures < kSameFailures) continue;
        if (outcome == ReadOutcome::kMoved) return cannot_read(number);
      }
      after = uid;
      last_number = last_uid = same_failures = 0;
      if (outcome == ReadOutcome::kBusy) skip(number, "is being changed by another program");
      if (outcome == ReadOutcome::kGone) skip(number, "is gone");
      if (outcome == ReadOutcome::kRead && !write(number)) break;
    }
  }

  if (!output.Commit(&reason)) return Fail(err, reason, &output, area);
  area->ops->CloseArea(area);
  LibraryTerm();
  if (converters.replaced() > 0) {
    std::fprintf(err, "bvexport: %" PRIu64 " bytes could not be converted and became U+FFFD\n",
                 converters.replaced());
  }
  if (counts.skipped > 0) {
    std::fprintf(err, "bvexport: %" PRIu64 " of %" PRIu64 " messages skipped\n", counts.skipped,
                 counts.skipped + counts.written);
  }
  return 0;
}

}  // namespace brevel::bvexport
