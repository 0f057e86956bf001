#include "run_bvfix.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "area_names.h"
#include "bvfix_args.h"
#include "core/standard_options.h"
#include "data_file_reader.h"
#include "final_pass.h"
#include "frame_scan.h"
#include "kept_settings.h"
#include "lastread.h"
#include "platform/env.h"
#include "platform/large_memory.h"
#include "platform/write_behind_env.h"
#include "repair_area.h"
#include "replace_files.h"
#include "trial_run.h"

namespace brevel::bvfix {
namespace {

constexpr char kTitle[] = "BVFIX  Brevel Message Area Repair and Reconstruction  Version 1.11";

void PrintBanner() {
  std::printf("\n%s\n", kTitle);
  std::printf("Free software for sysops; it keeps the damaged files as backups.\n");
  std::printf("\n");
}

void PrintUsage() {
  std::printf("Command-line format:\n\n");
  std::printf(
      "BVFix <path/filename of damaged area>\n\n"
      "BVFix will automatically restore a damaged Brevel area.  If the\n"
      "area can be fixed, the old data files will be renamed to\n"
      "<areaname>.XXD and <areaname>.XXI.\n");
}

// Counts are never negative: printed whole, as unsigned 32-bit numbers.
void PrintCounter(const char* format, uint32_t value) { std::printf(format, static_cast<unsigned long>(value)); }

// Everything from the opening of the damaged data file to the statistics.
// A trial run (bvfix -n) builds the repair area in `names.repair_path`,
// outside the area's directory, and leaves the area's own files alone; its
// exit code says whether the area needs a repair.
int Repair(const AreaNames& names, bool trial) {
  ScopedFile damaged = ScopedFile::Open(names.data_file, ExclusiveRead());
  if (!damaged.is_open()) {
    std::printf("Error opening `%s' for read!\n", names.data_file.c_str());
    return 1;
  }

  platform::LargeBytes buffer(FrameIdSearch::kBufferSize);
  if (buffer.data() == nullptr) {
    std::printf("Not enough memory!  (%ld)  Aborting...\n",
                static_cast<long>(static_cast<int32_t>(platform::GetEnv()->AvailableMemory())));
    return 1;
  }

  std::optional<LastreadTable> lastread;
  const KeptSettings kept = ReadKeptSettings(damaged.fd(), names.area);
  AreaCondition condition;
  if (trial) condition = ExamineArea(damaged.fd(), names.area);
  ScanCounters counters;
  BuiltArea built;
  bool keys_complete = false;
  {
    // The repair area is this program's own until it takes the damaged
    // area's place: its many small writes are gathered in memory and reach
    // the disk in large pieces.
    platform::WriteBehindEnv write_behind(platform::GetEnv(), AreaFile(names.repair_path, ".bvd"));
    // Its index too: the records that lengthen the file ahead of the count
    // would otherwise cost a system call every few dozen messages.
    platform::WriteBehindEnv index_behind(&write_behind, AreaFile(names.repair_path, ".bvi"));
    platform::ScopedEnv gathered(&index_behind);
    RepairArea repair;
    if (!repair.Create(names.repair_path)) {
      std::printf("Error creating %s database!  Aborting...\n", names.repair_path.c_str());
      return 1;
    }

    if (!trial) lastread = ReadLastreadPointers(names.area);

    // On a failure the partly filled repair area is closed (its header and
    // index written) and the damaged area is left untouched.
    if (!ScanDataFile(damaged.fd(), buffer.data(), FrameIdSearch::kBufferSize, &repair, &counters)) {
      if (counters.read_failed) std::printf("Error reading `%s'!\n", names.data_file.c_str());
      return 1;
    }

    repair.KeepSettings(kept);
    repair.Close();
    if (!write_behind.ok() || !index_behind.ok()) {
      std::printf("Error writing message!  (Out of disk space?)\n");
      return 1;
    }
    keys_complete = repair.TakeKeys(&built.keys);
  }
  // From here on the repaired data file is held, denied to every other
  // open, so that what the repair knows of it stays true through the final
  // pass; the renames below do not disturb an open file.
  ScopedFile held = ScopedFile::Open(AreaFile(names.repair_path, ".bvd"), ExclusiveReadWrite());
  built.data_fd = keys_complete ? held.fd() : -1;
  buffer = platform::LargeBytes();
  damaged.Close();

  if (!trial && !ReplaceAreaFiles(names, lastread)) return 1;
  if (!RunFinalPass(trial ? names.repair_path : names.area, built.data_fd >= 0 ? &built : nullptr)) return 1;

  std::printf(trial ? "\rDone trial rebuild; the area was not changed.\n\n" : "\rDone rebuild!\n\n");
  PrintCounter("Free frame headers:    %lu\n", counters.free_frames);
  PrintCounter("Damaged frame headers: %lu\n", counters.damaged_frames);
  PrintCounter("Repaired frames:       %lu\n", counters.repaired_frames);
  if (!kept.header_usable) {
    std::printf("The damaged BaseHeader is unreadable: max_msg, skip_msg, keep_days and high_water are 0.\n");
  } else if (kept.high_water_lost) {
    std::printf("The damaged index is unreadable: high_water is 0.\n");
  }
  if (trial) {
    const bool needs_repair = NeedsRepair(condition, counters);
    std::printf(needs_repair ? "The area needs a repair.\n" : "The area needs no repair.\n");
    return needs_repair ? 1 : 0;
  }
  return 0;
}

}  // namespace

int RunBvfix(int argc, char** argv) {
  if (AnswerStandardOption(argc, argv, stdout, kTitle, PrintHelp)) return 0;
  PrintBanner();
  BvfixArgs args;
  const Refusal refusal = ParseBvfixArgs(argc, argv, &args);
  if (refusal.refused()) std::printf("%s\n", refusal.line.c_str());
  if (refusal.refused() || args.area == nullptr) {
    PrintUsage();
    std::fflush(stdout);
    return 1;
  }
  AreaNames names;
  ScratchDirectory scratch;
  int code;
  if (!DeriveAreaNames(args.area, &names)) {
    std::printf("Error!  The area name %s is too long.  File names are limited to %d characters.\n",
                args.area, static_cast<int>(kNameBufferSize - 1));
    code = 1;
  } else if (args.trial && !scratch.Create()) {
    std::printf("Error!  No scratch directory for the trial repair can be made.\n");
    code = 1;
  } else {
    if (args.trial) names.repair_path = scratch.path() + "/$BVFIXED";
    code = Repair(names, args.trial);
  }
  std::fflush(stdout);
  return code;
}

}  // namespace brevel::bvfix
