// The messages that BVFIX prints in more than one step.  All output, errors
// included, goes to standard output.
#ifndef BREVEL_BVFIX_FIX_MESSAGES_H_
#define BREVEL_BVFIX_FIX_MESSAGES_H_

#include <cstdint>
#include <string>

#include "core/progress.h"
#include "platform/env.h"

namespace brevel::bvfix {

// The common fatal errors; each run that prints one ends with exit code 1.
void PrintOpenForReadError(const std::string& file);   // "Error opening `%s' for read!"
void PrintReadError(const std::string& file);          // "Error reading `%s'!"
void PrintWriteError(const std::string& file);         // "Error writing `%s' (%d)!"
void PrintSeekError(const std::string& file);          // "Error seeking `%s'!"
void PrintOutOfMemory();                               // "Out of memory!"

// The progress figure "%ld\r", printed at every fifth item and flushed.
// A count is never negative: it shows whole, as an unsigned 32-bit number.
inline long ProgressValue(uint32_t count) { return static_cast<long>(count); }
void PrintProgress(uint32_t count);
// The same figure, for a loop that prints nothing else.
void AddProgress(ProgressLines* lines, uint32_t count);

// The system's error number of a failure of the platform layer, as the
// C library numbers it (2 no such file, 13 access denied, 28 disk full).
int SystemErrorNumber(platform::Error error);

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_FIX_MESSAGES_H_
