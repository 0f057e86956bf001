#include "run_bvfix.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "area_names.h"
#include "core/standard_options.h"
#include "data_file_reader.h"
#include "final_pass.h"
#include "frame_scan.h"
#include "fix_messages.h"
#include "lastread.h"
#include "native/bv_format.h"
#include "platform/env.h"
#include "platform/large_memory.h"
#include "platform/write_behind_env.h"
#include "repair_area.h"
#include "replace_files.h"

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

void PrintCounter(const char* format, uint32_t value) {
  std::printf(format, static_cast<int>(static_cast<int16_t>(value)));
}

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
int Repair(const AreaNames& names) {
  // The damaged data and index files are held, denied to every other open,
  // from here to the end: nobody stores a message in them meanwhile.
  ScopedFile damaged = ScopedFile::Open(names.data_file, ExclusiveRead());
  if (!damaged.is_open()) {
    std::printf("Error opening `%s' for read!\n", names.data_file.c_str());
    return 1;
  }
  {
    uint8_t header[native::kBaseHeaderSize];
    if (ReadAt(damaged.fd(), 0, header, sizeof header) == sizeof header && IsUnfinishedRepair(header)) {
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

  if (!MakeRepairFiles(names.repair_path)) return 1;
  std::optional<LastreadTable> lastread;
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

    lastread = ReadLastreadPointers(names.area, damaged_index.fd());

    // On a failure the partly filled repair area is closed (its header and
    // index written) and the damaged area is left untouched.
    if (!ScanDataFile(damaged.fd(), buffer.data(), FrameIdSearch::kBufferSize, &repair, &counters)) {
      if (counters.read_failed) std::printf("Error reading `%s'!\n", names.data_file.c_str());
      return 1;
    }

    repair.Close();
    if (!write_behind.ok() || !index_behind.ok()) {
      std::printf("Error writing message!  (Out of disk space?)\n");
      return 1;
    }
    keys_complete = repair.TakeKeys(&built.keys);
  }
  // From here on the repaired data file is held, denied to every other
  // open, so that what the repair knows of it stays true through the final
  // pass and the replacement; renames do not disturb an open file.
  ScopedFile held = ScopedFile::Open(AreaFile(names.repair_path, ".bvd"), ExclusiveReadWrite());
  if (!held.is_open()) {
    PrintOpenForReadError(AreaFile(names.repair_path, ".bvd"));
    return 1;
  }
  // Without the keys (memory ran out for them) the pass walks the chain.
  built.data_fd = held.fd();
  if (!keys_complete) built.keys.clear();
  buffer = platform::LargeBytes();

  // The new lastread file and the new index are written beside the area;
  // nothing under its names changes before both are whole.
  if (lastread.has_value() && !WriteLastreadFile(NewLastreadFile(names.area), *lastread)) return 1;
  if (!RunFinalPass(names.repair_path, &built, NewIndexFile(names.area))) {
    if (lastread.has_value()) platform::GetEnv()->Delete(NewLastreadFile(names.area));
    return 1;
  }
  // The library's index of the repair area has served its purpose.
  platform::GetEnv()->Delete(AreaFile(names.repair_path, ".bvi"));
  if (!ReplaceAreaFiles(names, held.fd(), lastread.has_value())) return 1;

  std::printf("\rDone rebuild!\n\n");
  PrintCounter("Free frame headers:    %d\n", counters.free_frames);
  PrintCounter("Damaged frame headers: %d\n", counters.damaged_frames);
  PrintCounter("Repaired frames:       %d\n", counters.repaired_frames);
  return 0;
}

}  // namespace

int RunBvfix(int argc, char** argv) {
  if (AnswerStandardOption(argc, argv, stdout, kTitle, [](FILE*) { PrintUsage(); })) return 0;
  PrintBanner();
  if (argc < 2 || argv[1] == nullptr) {
    PrintUsage();
    std::fflush(stdout);
    return 1;
  }
  AreaNames names;
  int code;
  if (!DeriveAreaNames(argv[1], &names)) {
    std::printf("Error!  The area name %s is too long.  File names are limited to %d characters.\n",
                argv[1], static_cast<int>(kNameBufferSize - 1));
    code = 1;
  } else {
    code = Repair(names);
  }
  std::fflush(stdout);
  return code;
}

}  // namespace brevel::bvfix
