/*
 * Turns the UIDs in an area's lastread file into positions in its index, and writes a table of
 * such numbers out as a new lastread file. LastreadUidMap does the translation: the constructor
 * collects the UIDs to look for, AddIndexRecords takes the index records in file order, in one or
 * more pieces, and Table gives the result once all have been added. Positions count from 1, so 0
 * is free to mean no message.
 */
#include "lastread.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <utility>

#include "area_names.h"
#include "core/coding.h"
#include "data_file_reader.h"
#include "native/bv_format.h"
#include "replace_files.h"

namespace brevel::bvfix {
namespace {

using platform::Access;
using platform::OpenOptions;
using platform::Share;

void PrintNoMemory(const char* what) {
  std::printf(
      "Error!  Not enough memory to read in %s file.  Lastread\n"
      "pointers will not be corrected.  (Try using BVFIX32 if you have\n"
      "a very large %s file.)\n",
      what, what);
}

// Reads a whole file; false when it cannot be opened or read whole, or
// (with *no_memory set) when there is no memory for it.
bool ReadWholeFile(const std::string& name, Share share, std::vector<uint8_t>* image, bool* no_memory) {
  *no_memory = false;
  OpenOptions options;
  options.access = Access::kRead;
  options.share = share;
  ScopedFile file = ScopedFile::Open(name, options);
  if (!file.is_open()) return false;
  const int64_t size = platform::GetEnv()->FileSize(file.fd());
  if (size < 0) return false;
  try {
    image->resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    *no_memory = true;
    // resize throws length_error instead of bad_alloc when the size exceeds what a vector can ever
    // hold; both count as lack of memory.
    return false;
  } catch (const std::length_error&) {
    *no_memory = true;
    return false;
  }
  return ReadAt(file.fd(), 0, image->data(), image->size()) == image->size();
}

}  // namespace

// Keeps the pointers in file order in lastread_, and each distinct nonzero UID once, sorted, in
// wanted_; first_position_ runs parallel to wanted_. Pointers 7, 0, 3, 7 give wanted_ 3, 7. Memory
// thus grows with the lastread file, not with the index. One to three odd bytes at the end of the
// image are ignored.
LastreadUidMap::LastreadUidMap(const std::vector<uint8_t>& lastread_image) {
  lastread_.resize(lastread_image.size() / 4);
  for (size_t k = 0; k < lastread_.size(); ++k) {
    lastread_[k] = DecodeU32(lastread_image.data() + 4 * k);
    if (lastread_[k] != 0) wanted_.push_back(lastread_[k]);
  }
  std::sort(wanted_.begin(), wanted_.end());
  wanted_.erase(std::unique(wanted_.begin(), wanted_.end()), wanted_.end());
  first_position_.assign(wanted_.size(), 0);
}

void LastreadUidMap::AddIndexRecords(const uint8_t* records, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Every record counts, whether or not its UID is wanted, and the count carries on from one
    // call to the next. Pieces added out of order would give wrong positions.
    ++position_;
    if (wanted_.empty()) continue;
    const uint32_t uid = DecodeU32(records + i * native::kIndexRecordSize + 4);
    const auto it = std::lower_bound(wanted_.begin(), wanted_.end(), uid);
    if (it == wanted_.end() || *it != uid) continue;
    uint32_t& first = first_position_[static_cast<size_t>(it - wanted_.begin())];
    // When a UID occurs twice in the index, its first record wins.
    if (first == 0) first = position_;
  }
}

// The search needs no check for a miss, because the constructor put every nonzero pointer into
// wanted_. With pointers 7, 0, 3, 7 and index UIDs 3, 5, 7 the table is 3, 0, 1, 3. A UID that no
// index record holds gives 0.
LastreadTable LastreadUidMap::Table() const {
  LastreadTable table(lastread_.size(), 0);
  for (size_t k = 0; k < table.size(); ++k) {
    if (lastread_[k] == 0) continue;
    const auto it = std::lower_bound(wanted_.begin(), wanted_.end(), lastread_[k]);
    table[k] = first_position_[static_cast<size_t>(it - wanted_.begin())];
  }
  return table;
}

LastreadTable MapLastreadUids(const std::vector<uint8_t>& index_image,
                              const std::vector<uint8_t>& lastread_image) {
  LastreadUidMap map(lastread_image);
  map.AddIndexRecords(index_image.data(), index_image.size() / native::kIndexRecordSize);
  return map.Table();
}

// Without a result there is no table at all, which differs from a table of zeros. Only lack of
// memory prints a reason; a missing index or lastread file ends quietly.
std::optional<LastreadTable> ReadLastreadPointers(const std::string& area, int index_fd) {
  std::printf("Reading lastread pointers...\n");
  if (index_fd < 0) return std::nullopt;
  std::vector<uint8_t> lastread_image;
  bool no_memory = false;
  if (!ReadWholeFile(AreaFile(area, ".bvl"), Share::kDenyNone, &lastread_image, &no_memory)) {
    if (no_memory) PrintNoMemory("lastread");
    return std::nullopt;
  }
  // The map's vectors and the finished table are allocated in here too, so running out of memory
  // costs the pointers but does not end the repair.
  try {
    LastreadUidMap map(lastread_image);
    const int64_t size = platform::GetEnv()->FileSize(index_fd);
    const auto add = [&map](const uint8_t* records, uint32_t count) {
      map.AddIndexRecords(records, count);
      return true;
    };
    if (size < 0 || !ReadIndexPieces(index_fd, static_cast<uint64_t>(size) / native::kIndexRecordSize,
                                     &no_memory, add)) {
      if (no_memory) PrintNoMemory("index");
      return std::nullopt;
    }
    return map.Table();
  } catch (const std::bad_alloc&) {
    PrintNoMemory("lastread");
    return std::nullopt;
  }
}

bool WriteLastreadFile(const std::string& name, const LastreadTable& table) {
  std::printf("Rewriting lastread pointers...\n");
  ScopedFile file = CreateOwnFile(name, "Error opening %s for write!\n");
  if (!file.is_open()) return false;
  std::vector<uint8_t> bytes(table.size() * 4);
  for (size_t k = 0; k < table.size(); ++k) EncodeU32(bytes.data() + 4 * k, table[k]);
  // A short write counts as a failure. The incomplete file is closed and then deleted, in that
  // order because some systems refuse to delete an open file.
  if (platform::GetEnv()->Write(file.fd(), bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) {
    std::printf("Error writing to %s!\n", name.c_str());
    file.Close();
    platform::GetEnv()->Delete(name);
    return false;
  }
  return true;
}

}  // namespace brevel::bvfix
