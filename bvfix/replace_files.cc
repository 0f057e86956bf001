#include "replace_files.h"

#include <cstdio>
#include <string>

#include "platform/env.h"

namespace brevel::bvfix {
namespace {

// Moves `from` to the backup name `to`: a second attempt follows the
// deletion of an earlier backup.  A file that does not exist needs no
// backup; false only when it exists and still cannot be moved.
bool MoveToBackup(const std::string& from, const std::string& to) {
  platform::Env* env = platform::GetEnv();
  if (env->Rename(from, to)) return true;
  env->Delete(to);
  if (env->Rename(from, to)) return true;
  return !env->Stat(from).exists;
}

void PrintBackupError(const std::string& from, const std::string& to) {
  std::printf("Error!  Can't rename %s to %s.\n", from.c_str(), to.c_str());
}

void PrintRepairAreaKept(const AreaNames& names) {
  std::printf("The damaged area has not been replaced.  The repaired area is\n%s.bvd and %s.bvi.\n",
              names.repair_path.c_str(), names.repair_path.c_str());
}

}  // namespace

bool ReplaceAreaFiles(const AreaNames& names, const std::optional<LastreadTable>& lastread) {
  platform::Env* env = platform::GetEnv();
  const std::string data = AreaFile(names.area, ".bvd");
  const std::string index = AreaFile(names.area, ".bvi");
  const std::string data_backup = AreaFile(names.area, ".xxd");
  const std::string index_backup = AreaFile(names.area, ".xxi");

  if (!MoveToBackup(data, data_backup)) {
    PrintBackupError(data, data_backup);
    PrintRepairAreaKept(names);
    return false;
  }
  if (!MoveToBackup(index, index_backup)) {
    PrintBackupError(index, index_backup);
    if (!env->Rename(data_backup, data)) {
      std::printf("The damaged data file is now %s.\n", data_backup.c_str());
    }
    PrintRepairAreaKept(names);
    return false;
  }

  RewriteLastreadPointers(names.area, lastread);

  const std::string repair_index = AreaFile(names.repair_path, ".bvi");
  const std::string repair_data = AreaFile(names.repair_path, ".bvd");
  if (!env->Rename(repair_index, index)) {
    std::printf("Can't rename index file %s to %s\n", repair_index.c_str(), index.c_str());
    return false;
  }
  if (!env->Rename(repair_data, data)) {
    std::printf("Can't rename data file %s to %s\n", repair_data.c_str(), data.c_str());
    return false;
  }
  return true;
}

}  // namespace brevel::bvfix
