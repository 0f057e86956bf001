// File and directory helpers over the platform layer: existence tests,
// making a directory and the directory search (find first / find next).
#ifndef BREVEL_CORE_FILES_H_
#define BREVEL_CORE_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "platform/env.h"

namespace brevel {

// Attribute bits of a directory search, as the original file system has
// them.  A mask of 0 finds ordinary files only; kAttrDirectory in the mask
// finds directories too.
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrDirectory = 0x10;

// One match of a directory search.
struct FindRecord {
  uint8_t attribute = 0;
  DosStamp stamp = {0, 0};  // last modified, local time
  uint32_t size = 0;        // file size; 0xFFFFFFFF when it does not fit
  std::string name;         // upper-cased
  std::string disk_name;    // as on disk

  // The search itself.
  std::vector<platform::DirEntry> entries;
  size_t next_entry = 0;
  uint8_t mask = 0;
  std::string pattern;
};

// Starts a search for `pattern` ("dir/*.msg"; the name part may hold '*'
// and '?', matched ignoring ASCII case).  The record of the first match,
// or null when nothing matches.  Matches come in name order.
FindRecord* FindOpen(const char* pattern, uint8_t attribute_mask);
// 0 with the record refilled from the next match; non-zero when there is
// none.
int FindNext(FindRecord* record);
// Ends a search; `record` may be null.
void FindClose(FindRecord* record);

// True when an ordinary file matches `path` (which may hold wildcards).
bool FileExists(const char* path);

// True when `path` names an existing directory or a root ("/", "C:",
// "C:\").  The last component must match the directory's name exactly.
bool DirectoryExists(const char* path);

// 0, or -1 when the directory cannot be made.
int MakeDirectory(const char* path);

}  // namespace brevel

#endif  // BREVEL_CORE_FILES_H_
