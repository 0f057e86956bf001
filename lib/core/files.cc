#include "core/files.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/dates.h"
#include "core/text_helpers.h"

namespace brevel {
namespace {

// Of the mask only the kAttrDirectory bit counts. The read-only and hidden bits change nothing.
bool Selected(const platform::FileInfo& info, uint8_t mask) {
  if (info.is_regular) return true;
  return info.is_directory && (mask & kAttrDirectory) != 0;
}

std::string UpperCase(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return upper;
}

// Fills the record from the next entry that matches; false when none is left.
bool FillFromNextMatch(FindRecord* record) {
  // next_entry moves on before the tests, so a rejected entry is not looked at again. When nothing
  // is left, the record still holds the previous match.
  while (record->next_entry < record->entries.size()) {
    const platform::DirEntry& entry = record->entries[record->next_entry++];
    if (!Selected(entry.info, record->mask)) continue;
    if (!platform::MatchPattern(record->pattern, entry.name)) continue;
    record->attribute = entry.info.is_directory ? kAttrDirectory : 0;
    record->stamp = StampFromCalendarTime(entry.info.mtime_local);
    // A file of 5 GiB reports 0xFFFFFFFF rather than its size modulo 2^32, which would be 1 GiB.
    record->size = entry.info.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(entry.info.size);
    record->name = UpperCase(entry.name);
    record->disk_name = entry.name;
    return true;
  }
  return false;
}

bool HasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

}  // namespace

FindRecord* FindOpen(const char* pattern, uint8_t attribute_mask) {
  FindRecord* record = new (std::nothrow) FindRecord;
  if (record == nullptr) return nullptr;
  std::string dir;
  platform::SplitPath(pattern, &dir, &record->pattern);
  record->mask = attribute_mask;
  // Null also covers a failed listing and a pattern without a name part; callers can't tell these
  // from "no match".
  if (record->pattern.empty() || !platform::GetEnv()->ListMatching(dir, record->pattern, &record->entries)) {
    delete record;
    return nullptr;
  }
  std::sort(record->entries.begin(), record->entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  if (!FillFromNextMatch(record)) {
    delete record;
    return nullptr;
  }
  return record;
}

int FindNext(FindRecord* record) { return FillFromNextMatch(record) ? 0 : 1; }

void FindClose(FindRecord* record) { delete record; }

bool FileExists(const char* path) {
  FindRecord* record = FindOpen(path, 0);
  FindClose(record);
  return record != nullptr;
}

bool DirectoryExists(const char* path) {
  std::string copy = path;
  if (copy.empty() || copy.back() != '/') copy += '/';
  // Roots need no search: "/", a drive letter with or without a separator.
  if (copy == "/" || copy == "\\/") return true;
  const bool drive = copy.size() >= 2 && copy[1] == ':' &&
                     ((copy[0] >= 'A' && copy[0] <= 'Z') || (copy[0] >= 'a' && copy[0] <= 'z'));
  if (drive && (copy.size() == 3 || (copy.size() == 4 && (copy[2] == '\\' || copy[2] == '/')))) {
    return true;
  }
  copy.pop_back();
  // Further trailing separators ("mail//") name the same directory.
  while (copy.size() > 1 && copy.back() == '/') copy.pop_back();
  std::string dir, name;
  platform::SplitPath(copy, &dir, &name);
  // A listing never holds "." and "..", yet they name a directory in any
  // path ("bvconv . *.msg ...").
  if (name == "." || name == "..") return platform::GetEnv()->Stat(copy).is_directory;
  FindRecord* record = FindOpen(copy.c_str(), kAttrReadOnly | kAttrHidden | kAttrDirectory);
  bool found = false;
  for (int more = record != nullptr ? 0 : 1; more == 0; more = FindNext(record)) {
    // Files inside are named under the directory's exact name, so only an
    // exact match counts (or any match of a wildcard name).
    if (record->attribute & kAttrDirectory && (HasWildcard(name) || record->disk_name == name)) {
      found = true;
      break;
    }
  }
  FindClose(record);
  return found;
}

int MakeDirectory(const char* path) { return platform::GetEnv()->MakeDirectory(path) ? 0 : -1; }

}  // namespace brevel
