#include "replace_files.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/coding.h"
#include "fix_messages.h"
#include "native/bv_area.h"
#include "native/bv_format.h"
#include "platform/env.h"

namespace brevel::bvfix {
namespace {

using platform::Env;
using platform::FileInfo;

// The mark of a repaired data file that is not yet in place: end_frame 0
// (an area with it does not open) and, in the reserved bytes, this note,
// the real end_frame and whether a new lastread file waits.
constexpr size_t kEndFrameAt = 120;
constexpr size_t kNoteAt = 132;
constexpr char kNote[] = "BVFIX: not yet in place";
constexpr size_t kRealEndFrameAt = kNoteAt + sizeof kNote;
constexpr size_t kNewLastreadAt = kRealEndFrameAt + 4;
static_assert(kNewLastreadAt < native::kBaseHeaderSize);

void Mark(uint8_t* header, bool new_lastread) {
  std::memcpy(header + kNoteAt, kNote, sizeof kNote);
  std::memcpy(header + kRealEndFrameAt, header + kEndFrameAt, 4);
  header[kNewLastreadAt] = new_lastread ? 1 : 0;
  EncodeI32(header + kEndFrameAt, 0);
}

// The header as the repair wrote it: the reserved bytes are zeros again.
void Unmark(uint8_t* header) {
  std::memcpy(header + kEndFrameAt, header + kRealEndFrameAt, 4);
  std::memset(header + kNoteAt, 0, kNewLastreadAt + 1 - kNoteAt);
}

bool ReadHeader(int fd, uint8_t* header) {
  return ReadAt(fd, 0, header, native::kBaseHeaderSize) == native::kBaseHeaderSize;
}

bool WriteHeader(int fd, const uint8_t* header) {
  return platform::GetEnv()->WriteAt(fd, 0, header, native::kBaseHeaderSize) ==
         static_cast<int64_t>(native::kBaseHeaderSize);
}

// Gives the file `from` the second name `backup`, in place of an earlier
// backup.  When there is no such file, an earlier backup goes too: the
// backups are those of this repair.  False when the name cannot be given.
bool KeepAsBackup(const std::string& from, const std::string& backup) {
  Env* env = platform::GetEnv();
  const FileInfo original = env->Stat(from);
  if (!original.exists) {
    env->Delete(backup);
    return true;
  }
  // An earlier backup's name is kept as it is spelled (MAIL.XXD).
  const std::string target = platform::ResolveExistingName(backup);
  if (env->Stat(target).SameFile(original)) return true;
  env->Delete(target);
  return env->Link(from, target);
}

// Takes back a backup name given by KeepAsBackup, when it still names the
// damaged file.
void DropBackup(const std::string& from, const std::string& backup) {
  Env* env = platform::GetEnv();
  const FileInfo original = env->Stat(from);
  if (original.exists && env->Stat(backup).SameFile(original)) env->Delete(backup);
}

// A repaired file takes the owner and permissions of the area file it
// replaces, so that the mail programs may go on writing it (a sysop often
// runs the repair as another user).  Only where the system allows; no
// failure of it stops the repair.
void TakeOwnerAndPermissionsOf(const std::string& replaced, int fd) {
  platform::GetEnv()->TakeOwnerAndPermissions(fd, platform::GetEnv()->Stat(replaced));
}

void TakeOwnerAndPermissionsOf(const std::string& replaced, const std::string& file) {
  ScopedFile opened = ScopedFile::Open(file, ExclusiveRead());
  if (opened.is_open()) TakeOwnerAndPermissionsOf(replaced, opened.fd());
}

void PrintNotFinished(const AreaNames& names) {
  std::printf("The repair of %s is not finished.  Run BVFIX on it again to finish it.\n",
              names.area.c_str());
}

// Steps 3 and 4: the new index and lastread file take the area's names,
// then the real header goes to the data file `data_fd`, whose marked
// header is `header`.  Files already moved by an earlier run are not
// looked for again.  A failure is printed with what the sysop can do.
bool CompleteReplacement(const AreaNames& names, int data_fd, uint8_t* header) {
  Env* env = platform::GetEnv();
  const std::string index = AreaFile(names.area, ".bvi");
  const std::string lastread = AreaFile(names.area, ".bvl");
  const std::string new_index = NewIndexFile(names.area);
  const std::string new_lastread = NewLastreadFile(names.area);
  if (!env->Stat(new_index).exists) {
    // Moved by an earlier run, unless the index is still the damaged one
    // (its backup's second name) or there is none.
    const FileInfo current = env->Stat(index);
    if (!current.exists || current.SameFile(env->Stat(AreaFile(names.area, ".xxi")))) {
      std::printf("Error!  The new index %s is missing.  %s.bvd is the repaired data file;\n"
                  "the damaged files are %s.xxd, .xxi and .xxl.\n",
                  new_index.c_str(), names.area.c_str(), names.area.c_str());
      return false;
    }
  } else {
    TakeOwnerAndPermissionsOf(index, new_index);
    if (!env->Rename(new_index, index)) {
      std::printf("Can't rename index file %s to %s\n", new_index.c_str(), index.c_str());
      PrintNotFinished(names);
      return false;
    }
  }
  if (header[kNewLastreadAt] != 0) {
    const bool waiting = env->Stat(new_lastread).exists;
    if (waiting) TakeOwnerAndPermissionsOf(lastread, new_lastread);
    if (waiting && !env->Rename(new_lastread, lastread)) {
      std::printf("Can't rename lastread file %s to %s\n", new_lastread.c_str(), lastread.c_str());
      PrintNotFinished(names);
      return false;
    }
  } else if (env->Stat(lastread).exists && !env->Delete(lastread)) {
    // Its pointers could not be carried over; the backup keeps them.
    std::printf("Can't delete lastread file %s\n", lastread.c_str());
    PrintNotFinished(names);
    return false;
  }
  Unmark(header);
  if (!WriteHeader(data_fd, header)) {
    PrintWriteError(AreaFile(names.area, ".bvd"));
    PrintNotFinished(names);
    return false;
  }
  return true;
}

}  // namespace

std::string NewIndexFile(const std::string& area) { return AreaFile(area, ".$$i"); }
std::string NewLastreadFile(const std::string& area) { return AreaFile(area, ".$$l"); }

ScopedFile CreateOwnFile(const std::string& name, const char* error_format) {
  platform::OpenOptions options = ExclusiveReadWrite();
  options.create = true;
  options.truncate = true;
  options.no_follow = true;
  ScopedFile file = ScopedFile::Open(name, options);
  if (!file.is_open()) {
    const platform::Error error = platform::GetEnv()->LastError();
    if (error == platform::Error::kNotRegular || error == platform::Error::kIsDirectory) {
      PrintNotRegularFile(name);
    } else {
      std::printf(error_format, name.c_str());
    }
  }
  return file;
}

void PrintNotRegularFile(const std::string& name) {
  std::printf("Error!  %s is a symbolic link or not a regular file.  BVFIX does not\nwrite through it.\n",
              name.c_str());
}

bool IsUnfinishedRepair(const uint8_t* base_header, int64_t file_size) {
  if (DecodeI32(base_header + kEndFrameAt) != 0 || std::memcmp(base_header + kNoteAt, kNote, sizeof kNote) != 0) {
    return false;
  }
  uint8_t real[native::kBaseHeaderSize];
  std::memcpy(real, base_header, sizeof real);
  Unmark(real);
  const native::BaseHeader header = native::DecodeBaseHeader(real);
  return native::ValidateBaseHeader(header) && header.sz_bvhdr == native::kFrameHeaderSize &&
         header.end_frame <= file_size;
}

bool ReplaceAreaFiles(const AreaNames& names, int repaired_data_fd, bool new_lastread) {
  Env* env = platform::GetEnv();
  struct Pair {
    std::string file, backup;
  };
  const Pair pairs[] = {
      {AreaFile(names.area, ".bvd"), AreaFile(names.area, ".xxd")},
      {AreaFile(names.area, ".bvi"), AreaFile(names.area, ".xxi")},
      {AreaFile(names.area, ".bvl"), AreaFile(names.area, ".xxl")},
  };
  // A failure before the repaired data file takes the area's name leaves
  // the damaged area as it was and the repair area whole beside it.
  const auto keep_beside = [&](size_t backups_made) {
    for (size_t made = 0; made < backups_made; ++made) DropBackup(pairs[made].file, pairs[made].backup);
    env->Rename(NewIndexFile(names.area), AreaFile(names.repair_path, ".bvi"));
    env->Delete(NewLastreadFile(names.area));
    std::printf("The damaged area has not been replaced.  The repaired area is\n%s.bvd and %s.bvi.\n",
                names.repair_path.c_str(), names.repair_path.c_str());
    return false;
  };

  // 1. The backups, while the damaged files keep their names.
  for (size_t i = 0; i < std::size(pairs); ++i) {
    if (KeepAsBackup(pairs[i].file, pairs[i].backup)) continue;
    std::printf("Error!  Can't rename %s to %s.\n", pairs[i].file.c_str(), pairs[i].backup.c_str());
    return keep_beside(i);
  }

  // 2. The repaired data file, marked, takes the data file's name.
  const std::string repair_data = AreaFile(names.repair_path, ".bvd");
  uint8_t header[native::kBaseHeaderSize];
  if (!ReadHeader(repaired_data_fd, header)) {
    PrintReadError(repair_data);
    return keep_beside(std::size(pairs));
  }
  Mark(header, new_lastread);
  TakeOwnerAndPermissionsOf(pairs[0].file, repaired_data_fd);
  const bool marked = WriteHeader(repaired_data_fd, header);
  if (!marked) PrintWriteError(repair_data);
  if (!marked || !env->Rename(repair_data, pairs[0].file)) {
    if (marked) std::printf("Can't rename data file %s to %s\n", repair_data.c_str(), pairs[0].file.c_str());
    Unmark(header);
    WriteHeader(repaired_data_fd, header);
    return keep_beside(std::size(pairs));
  }

  // 3 and 4.
  return CompleteReplacement(names, repaired_data_fd, header);
}

bool FinishUnfinishedRepair(const AreaNames& names) {
  ScopedFile data = ScopedFile::Open(names.data_file, ExclusiveReadWrite());
  uint8_t header[native::kBaseHeaderSize];
  if (!data.is_open() || !ReadHeader(data.fd(), header)) {
    PrintOpenForReadError(names.data_file);
    return false;
  }
  if (!IsUnfinishedRepair(header, platform::GetEnv()->FileSize(data.fd()))) return true;  // finished meanwhile
  std::printf("Finishing the repair that an earlier run left unfinished...\n");
  if (!CompleteReplacement(names, data.fd(), header)) return false;
  std::printf("Done!  The damaged files are kept as %s.xxd, .xxi and .xxl.\n", names.area.c_str());
  return true;
}

}  // namespace brevel::bvfix
