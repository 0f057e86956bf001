// Putting the repaired area in the damaged area's place, on an area that
// other programs may have open.
//
// The repair is finished beside the area before anything under the area's
// names changes: the repaired data file (the repair path's ".bvd", held deny
// all), the new index NewIndexFile(area) and the new lastread file
// NewLastreadFile(area).  The damaged data and index files are held deny
// all from before the scan to the end, so no other program can store a
// message in them meanwhile; a program that tries gets the sharing refusal
// and tries again later.
//
// The replacement keeps every name of the area naming a file at every
// moment:
//
//   1. The damaged files get their backup names as second names (hard
//      links): ".xxd", ".xxi", ".xxl" replace earlier backups.
//   2. The repaired data file, its BaseHeader marked "not yet in place"
//      (end_frame 0, which no program accepts, and a note in the reserved
//      bytes), is renamed over the data file.  From here on nobody opens
//      the area, even if this run is killed.
//   3. The new index is renamed over the index file, the new lastread file
//      over the lastread file (or, when the pointers could not be carried
//      over, the lastread file goes: its backup holds it).
//   4. The data file's real BaseHeader is written back: the area is whole.
//
// A run killed before step 2 leaves the damaged area as it was (at most
// with backup names beside it); the next run repairs it afresh.  A run
// killed after it leaves the marked data file, and the next run finishes
// steps 3 and 4 (FinishUnfinishedRepair) without repairing anything again:
// the backups stay those of the damaged files.
#ifndef BREVEL_BVFIX_REPLACE_FILES_H_
#define BREVEL_BVFIX_REPLACE_FILES_H_

#include <cstdint>
#include <string>

#include "area_names.h"
#include "data_file_reader.h"

namespace brevel::bvfix {

// Where the new index and the new lastread file wait for the replacement.
std::string NewIndexFile(const std::string& area);     // area + ".$$i"
std::string NewLastreadFile(const std::string& area);  // area + ".$$l"

// Opens a file this program creates (or truncates) for writing, deny all,
// never through a symbolic link and only as a regular file.  A link or
// anything but a regular file is refused with a message saying so;
// `error_format` (one %s, the name) is printed for any other failure.
ScopedFile CreateOwnFile(const std::string& name, const char* error_format);
// The message of that refusal.
void PrintNotRegularFile(const std::string& name);

// Whether this 256-byte BaseHeader, of a data file of `file_size` bytes, is
// that of a repaired data file put in the area's place by a run that did
// not finish (step 2 above): the mark, and behind it a sound header of a
// file that long.  A damaged header that only looks marked is repaired.
bool IsUnfinishedRepair(const uint8_t* base_header, int64_t file_size);

// Steps 1 to 4.  `repaired_data_fd` is the repaired data file, held;
// `new_lastread` says whether NewLastreadFile(area) holds the new pointers
// (else the area is left without a lastread file).  False (message
// printed, exit code 1) when a backup cannot be made: nothing under the
// area's names has changed then, and the repaired area stays ready beside
// it.  A later failure is reported likewise and leaves the work for the
// next run to finish.
bool ReplaceAreaFiles(const AreaNames& names, int repaired_data_fd, bool new_lastread);

// Steps 3 and 4 for an area whose data file a killed run left marked.
// Prints what it does; false (message printed) when a step fails.
bool FinishUnfinishedRepair(const AreaNames& names);

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_REPLACE_FILES_H_
