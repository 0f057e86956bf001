/*
 * Prints fixed error lines and the progress count to standard output, and turns platform error
 * values into errno numbers. The print functions return nothing and do not end the run, so a
 * caller must still pass the failure on itself.
 */
#include "fix_messages.h"

#include <cerrno>
#include <cstdio>

#include "core/progress.h"

namespace brevel::bvfix {

void PrintOpenForReadError(const std::string& file) {
  std::printf("Error opening `%s' for read!\n", file.c_str());
}

void PrintReadError(const std::string& file) { std::printf("Error reading `%s'!\n", file.c_str()); }

// The number comes from LastError as it stands at the time of the call, so print before making
// another platform call that could replace it.
void PrintWriteError(const std::string& file) {
  const int number = SystemErrorNumber(platform::GetEnv()->LastError());
  std::printf("Error writing `%s' (%d)!\n", file.c_str(), static_cast<int>(static_cast<int16_t>(number)));
}

void PrintSeekError(const std::string& file) { std::printf("Error seeking `%s'!\n", file.c_str()); }

void PrintOutOfMemory() { std::printf("Out of memory!\n"); }

void PrintProgress(uint32_t count) {
  PrintProgressCount(stdout, "", ProgressValue(count));
  FlushProgress(stdout);
}

void AddProgress(ProgressLines* lines, uint32_t count) { lines->Add(ProgressValue(count)); }

int SystemErrorNumber(platform::Error error) {
  // There is no default case, so a compiler can warn when an enumerator is missing here. A value
  // outside the list reaches the EIO below.
  switch (error) {
    case platform::Error::kNone: return 0;
    case platform::Error::kNotFound: return ENOENT;
    case platform::Error::kSharing: return EACCES;
    case platform::Error::kAccess: return EACCES;
    case platform::Error::kNoSpace: return ENOSPC;
    case platform::Error::kIsDirectory: return EISDIR;
    case platform::Error::kNotRegular: return EINVAL;
    case platform::Error::kExists: return EEXIST;
    case platform::Error::kIo: return EIO;
  }
  return EIO;
}

}  // namespace brevel::bvfix
