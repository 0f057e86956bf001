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
    return false;
  } catch (const std::length_error&) {
    *no_memory = true;
    return false;
  }
  return ReadAt(file.fd(), 0, image->data(), image->size()) == image->size();
}

// Sorts pairs that are mostly in order already (an index holds its UIDs in
// ascending order, but for damaged records): the pairs out of order are
// taken out, sorted alone and merged back, so that a whole sort is paid
// only for the few out of place.  A pair that rises above the ones after
// it (a garbage UID) is the one taken out, not every pair behind it.
void SortNearlySorted(std::vector<std::pair<uint32_t, uint32_t>>* pairs) {
  std::vector<std::pair<uint32_t, uint32_t>> out_of_place;
  size_t kept = 0;  // (*pairs)[0, kept) is in order
  for (size_t i = 0; i < pairs->size(); ++i) {
    const std::pair<uint32_t, uint32_t> pair = (*pairs)[i];
    if (kept == 0 || !(pair < (*pairs)[kept - 1])) {
      (*pairs)[kept++] = pair;
    } else if (kept >= 2 && !(pair < (*pairs)[kept - 2])) {
      out_of_place.push_back((*pairs)[kept - 1]);  // the one before was the odd one
      (*pairs)[kept - 1] = pair;
    } else {
      out_of_place.push_back(pair);
    }
  }
  if (out_of_place.empty()) return;
  std::sort(out_of_place.begin(), out_of_place.end());
  pairs->resize(kept);
  const size_t middle = pairs->size();
  pairs->insert(pairs->end(), out_of_place.begin(), out_of_place.end());
  std::inplace_merge(pairs->begin(), pairs->begin() + static_cast<std::ptrdiff_t>(middle), pairs->end());
}

}  // namespace

LastreadTable MapLastreadUids(const std::vector<uint8_t>& index_image,
                              const std::vector<uint8_t>& lastread_image) {
  // (UID, position) of every index record, sorted, so that the first record
  // holding a UID is found by a binary search instead of a linear one.
  const size_t records = index_image.size() / native::kIndexRecordSize;
  std::vector<std::pair<uint32_t, uint32_t>> by_uid;
  by_uid.reserve(records);
  for (size_t i = 0; i < records; ++i) {
    const uint32_t uid = DecodeU32(index_image.data() + i * native::kIndexRecordSize + 4);
    by_uid.emplace_back(uid, static_cast<uint32_t>(i + 1));
  }
  SortNearlySorted(&by_uid);

  LastreadTable table(lastread_image.size() / 4);
  for (size_t k = 0; k < table.size(); ++k) {
    const uint32_t uid = DecodeU32(lastread_image.data() + 4 * k);
    if (uid == 0) continue;
    const auto it = std::lower_bound(by_uid.begin(), by_uid.end(), std::make_pair(uid, 0u));
    if (it != by_uid.end() && it->first == uid) table[k] = it->second;
  }
  return table;
}

std::optional<LastreadTable> ReadLastreadPointers(const std::string& area) {
  std::printf("Reading lastread pointers...\n");
  std::vector<uint8_t> index_image;
  std::vector<uint8_t> lastread_image;
  bool no_memory = false;
  if (!ReadWholeFile(AreaFile(area, ".bvi"), Share::kDenyAll, &index_image, &no_memory)) {
    if (no_memory) PrintNoMemory("index");
    return std::nullopt;
  }
  if (!ReadWholeFile(AreaFile(area, ".bvl"), Share::kDenyNone, &lastread_image, &no_memory)) {
    if (no_memory) PrintNoMemory("lastread");
    return std::nullopt;
  }
  try {
    return MapLastreadUids(index_image, lastread_image);
  } catch (const std::bad_alloc&) {
    PrintNoMemory("lastread");
    return std::nullopt;
  }
}

void RewriteLastreadPointers(const std::string& area, const std::optional<LastreadTable>& table) {
  platform::Env* env = platform::GetEnv();
  const std::string lastread = AreaFile(area, ".bvl");
  const std::string backup = AreaFile(area, ".xxl");
  env->Delete(backup);
  if (!env->Rename(lastread, backup) && env->Stat(lastread).exists) {
    std::printf("Can't rename lastread file %s to %s\n", lastread.c_str(), backup.c_str());
    return;
  }
  if (!table.has_value()) return;

  std::printf("Rewriting lastread pointers...\n");
  OpenOptions options;
  options.access = Access::kWrite;
  options.share = Share::kDenyAll;
  options.create = true;
  options.truncate = true;
  ScopedFile file = ScopedFile::Open(lastread, options);
  if (!file.is_open()) {
    std::printf("Error opening %s for write!\n", lastread.c_str());
    return;
  }
  std::vector<uint8_t> bytes(table->size() * 4);
  for (size_t k = 0; k < table->size(); ++k) EncodeU32(bytes.data() + 4 * k, (*table)[k]);
  if (env->Write(file.fd(), bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) {
    std::printf("Error writing to %s!\n", lastread.c_str());
  }
}

}  // namespace brevel::bvfix
