#include "run_bvfix.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "area_names.h"
#include "bvfix_args.h"
#include "core/standard_options.h"
#include "data_file_reader.h"
#include "final_pass.h"
#include "foreseen_uids.h"
#include "frame_scan.h"
#include "fix_messages.h"
#include "kept_settings.h"
#include "lastread.h"
#include "native/bv_format.h"
#include "platform/background_writer.h"
#include "platform/env.h"
#include "platform/large_memory.h"
#include "platform/write_behind_env.h"
#include "repair_area.h"
#include "replace_files.h"
#include "trial_run.h"

namespace brevel::bvfix {
namespace {

constexpr char kTitle[] = "BVFIX  Brevel Message Area Repair and Reconstruction  Version 1.11";

// The repair area's data is written out in pieces of this size.
constexpr size_t kRepairRun = 2u << 20;
// The stretches in which the repaired data file follows the scan to the
// disk: smaller ones (8 MiB) saved as much, larger ones (64 MiB) less.
constexpr int64_t kRepairWriteBackStep = 16 << 20;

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

// The repair area's files are created by the library, which follows what
// their names lead to: a symbolic link planted there would have it write
// over the link's target.  They are made here first, as regular files,
// never through a link.
bool MakeRepairFiles(const std::string& repair_path) {
  for (const char* extension : {".bvd", ".bvi"}) {
    const std::string name = AreaFile(repair_path, extension);
    ScopedFile file = ScopedFile::Open(name, [] {
      platform::OpenOptions options = ExclusiveReadWrite();
      options.create = true;
      options.no_follow = true;
      return options;
    }());
    if (file.is_open()) continue;
    const platform::Error error = platform::GetEnv()->LastError();
    if (error == platform::Error::kNotRegular || error == platform::Error::kIsDirectory) {
      PrintNotRegularFile(name);
      return false;
    }
    if (error == platform::Error::kSharing) {
      // Another run of this program repairs an area of this directory:
      // creating the repair area would empty its files.
      std::printf("Error creating %s database!  Aborting...\n", repair_path.c_str());
      return false;
    }
  }
  return true;
}

// Everything from the opening of the damaged data file to the statistics.
// A trial run (bvfix -n) builds the repair area in `names.repair_path`,
// outside the area's directory, and leaves the area's own files alone; its
// exit code says whether the area needs a repair.
int Repair(const AreaNames& names, bool trial) {
  // The damaged data and index files are held, denied to every other open,
  // from here to the end: nobody stores a message in them meanwhile.
  ScopedFile damaged = ScopedFile::Open(names.data_file, ExclusiveRead());
  if (!damaged.is_open()) {
    std::printf("Error opening `%s' for read!\n", names.data_file.c_str());
    return 1;
  }
  {
    uint8_t header[native::kBaseHeaderSize];
    if (ReadAt(damaged.fd(), 0, header, sizeof header) == sizeof header &&
        IsUnfinishedRepair(header, platform::GetEnv()->FileSize(damaged.fd()))) {
      if (trial) {
        std::printf("The area holds a repair that was never finished.\nThe area needs a repair.\n");
        return 1;
      }
      damaged.Close();
      return FinishUnfinishedRepair(names) ? 0 : 1;
    }
  }
  const std::string index_name = AreaFile(names.area, ".bvi");
  // An index that cannot be read only costs the lastread pointers; one that
  // another program has open means the area is in use.
  ScopedFile damaged_index = ScopedFile::Open(index_name, ExclusiveRead());
  if (!damaged_index.is_open() && platform::GetEnv()->LastError() == platform::Error::kSharing) {
    std::printf("Error opening `%s' for read!\n", index_name.c_str());
    return 1;
  }

  platform::LargeBytes buffer(FrameIdSearch::kBufferSize);
  if (buffer.data() == nullptr) {
    std::printf("Not enough memory!  (%ld)  Aborting...\n",
                static_cast<long>(static_cast<int32_t>(platform::GetEnv()->AvailableMemory())));
    return 1;
  }

  // Every area of a directory is repaired under the same names: from the
  // making of the repair files to the end, the directory is this run's, so
  // that another run (on another area) neither empties them nor fills
  // them while this one is not holding them open.
  std::string repair_dir, repair_name;
  platform::SplitPath(names.repair_path, &repair_dir, &repair_name);
  // (A directory this user may not list cannot be locked; the repair
  // files' own sharing modes still guard it then.)
  ScopedFile repair_dir_lock(platform::GetEnv()->LockDirectory(repair_dir));
  if (!repair_dir_lock.is_open() && platform::GetEnv()->LastError() == platform::Error::kSharing) {
    std::printf("Error creating %s database!  Aborting...\n", names.repair_path.c_str());
    return 1;
  }
  if (!MakeRepairFiles(names.repair_path)) return 1;
  std::optional<LastreadTable> lastread;
  const KeptSettings kept = ReadKeptSettings(damaged.fd(), damaged_index.fd());
  AreaCondition condition;
  if (trial) condition = ExamineArea(damaged.fd(), damaged_index.fd(), names.area);
  // On a large file, with processors to spare, the UIDs that the final
  // pass will give are read beforehand, so that each header is stored with
  // its own.
  ForeseenUids foreseen;
  if (const unsigned parts = PartsToForesee(platform::GetEnv()->FileSize(damaged.fd()), *platform::GetEnv())) {
    foreseen = ForeseenUids::Read(damaged.fd(), parts, FrameIdSearch::kBufferSize);
  }
  ScanCounters counters;
  BuiltArea built;
  {
    // The repair area is this program's own until it takes the damaged
    // area's place: its many small writes are gathered in memory and reach
    // the disk in large pieces.
    // Its runs are written on a thread of their own while the scan goes on,
    // 2 MiB at a time: each hand-over wakes the thread, which costs.
    platform::WriteBehindEnv write_behind(platform::GetEnv(), AreaFile(names.repair_path, ".bvd"), kRepairRun,
                                          platform::WriteBehindEnv::WriteOutOn::kOwnThread);
    // With a third processor, the repaired file also starts on its way to
    // the disk while the scan goes on: the rename at the end, which makes
    // the system write it out first, then finds little left to do.  (On two
    // processors the third thread slowed the scan down more than it saved.)
    if (platform::GetEnv()->ProcessorsAvailable() >= 3) write_behind.FollowWithWriteBack(kRepairWriteBackStep);
    // Its index too: the records that lengthen the file ahead of the count
    // would otherwise cost a system call every few dozen messages.
    platform::WriteBehindEnv index_behind(&write_behind, AreaFile(names.repair_path, ".bvi"));
    platform::ScopedEnv gathered(&index_behind);
    RepairArea repair;
    if (!repair.Create(names.repair_path)) {
      std::printf("Error creating %s database!  Aborting...\n", names.repair_path.c_str());
      return 1;
    }

    if (!trial) lastread = ReadLastreadPointers(names.area, damaged_index.fd());
    repair.Foresee(std::move(foreseen));

    // On a failure the partly filled repair area is closed (its header and
    // index written) and the damaged area is left untouched.
    if (!ScanDataFile(damaged.fd(), buffer.data(), FrameIdSearch::kBufferSize, &repair, &counters)) {
      if (counters.read_failed) std::printf("Error reading `%s'!\n", names.data_file.c_str());
      return 1;
    }

    repair.KeepSettings(kept);
    const bool closed = repair.Close();
    if (!closed || !write_behind.ok() || !index_behind.ok()) {
      std::printf("Error writing message!  (Out of disk space?)\n");
      return 1;
    }
    repair.TakeStoredMessages(&built.messages);
  }
  // From here on the repaired data file is held, denied to every other
  // open, so that what the repair knows of it stays true through the final
  // pass and the replacement; renames do not disturb an open file.
  ScopedFile held = ScopedFile::Open(AreaFile(names.repair_path, ".bvd"), ExclusiveReadWrite());
  if (!held.is_open()) {
    PrintOpenForReadError(AreaFile(names.repair_path, ".bvd"));
    return 1;
  }
  // The rename that puts the repaired data file in place makes the system
  // write it to the disk first, all at once.  That starts now, on a thread
  // of its own, while the final pass relinks it.
  platform::BackgroundWriter write_back(platform::GetEnv(), held.fd());
  write_back.StartWriteBack(0, platform::GetEnv()->FileSize(held.fd()));
  // Without the keys (memory ran out for them) the pass walks the chain.
  built.data_fd = held.fd();
  buffer = platform::LargeBytes();

  // The new lastread file and the new index are written beside the area;
  // nothing under its names changes before both are whole.  A trial writes
  // its index beside the repair area and stops there.
  if (lastread.has_value() && !WriteLastreadFile(NewLastreadFile(names.area), *lastread)) return 1;
  if (!RunFinalPass(names.repair_path, &built, NewIndexFile(trial ? names.repair_path : names.area))) {
    if (lastread.has_value()) platform::GetEnv()->Delete(NewLastreadFile(names.area));
    return 1;
  }
  // The library's index of the repair area has served its purpose.
  platform::GetEnv()->Delete(AreaFile(names.repair_path, ".bvi"));
  write_back.Wait();
  if (!trial && !ReplaceAreaFiles(names, held.fd(), lastread.has_value())) return 1;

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
