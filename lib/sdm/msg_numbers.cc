// The message-number list of a *.MSG area: the scan of the directory, the
// numbering of new messages and the upkeep when messages come and go.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/library.h"
#include "core/text_helpers.h"
#include "sdm/sdm_types.h"
#include "sdm/stored_message.h"

namespace brevel::sdm {
namespace {

bool GrowNumbers(SdmArea* sdm) {
  const uint32_t capacity = sdm->numbers_capacity + kNumbersStep;
  void* grown = ResizeBlock(sdm->msg_numbers, capacity * sizeof(uint16_t));
  if (grown == nullptr) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  sdm->msg_numbers = static_cast<uint16_t*>(grown);
  sdm->numbers_capacity = capacity;
  return true;
}

// The message number a file name holds: the decimal number at its start.
// 0 when there is none or it cannot be a message number (above 65535).
uint16_t NumberFromFileName(const char* name) {
  const int64_t value = ReadDecimal(name, nullptr);
  return value >= 1 && value <= kHighestNumber ? static_cast<uint16_t>(value) : 0;
}

std::string OwnFileName(uint32_t number) { return std::to_string(number) + ".msg"; }

// Keeps, for every number that has no file of its own name, the file the
// scan found it in (of several, the first name in byte order).
bool KeepAliases(SdmArea* sdm, std::vector<SdmAlias> found, const std::vector<uint16_t>& own) {
  std::sort(found.begin(), found.end(), [](const SdmAlias& a, const SdmAlias& b) {
    return a.number != b.number ? a.number < b.number : std::strcmp(a.name, b.name) < 0;
  });
  std::vector<SdmAlias> kept;
  for (const SdmAlias& alias : found) {
    const bool taken = !kept.empty() && kept.back().number == alias.number;
    if (!taken && !std::binary_search(own.begin(), own.end(), alias.number)) kept.push_back(alias);
  }
  if (kept.empty()) return true;
  sdm->aliases = static_cast<SdmAlias*>(AllocateBlock(kept.size() * sizeof(SdmAlias)));
  if (sdm->aliases == nullptr) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  for (const SdmAlias& alias : kept) {
    const size_t size = std::strlen(alias.name) + 1;
    char* name = static_cast<char*>(AllocateBlock(size));
    if (name == nullptr) {
      SetError(ERR_NO_MEMORY);
      return false;
    }
    std::memcpy(name, alias.name, size);
    sdm->aliases[sdm->alias_count++] = SdmAlias{alias.number, name};
  }
  return true;
}

const SdmAlias* FindAlias(const SdmArea* sdm, uint32_t number) {
  for (uint32_t i = 0; i < sdm->alias_count; ++i) {
    if (sdm->aliases[i].number == number) return &sdm->aliases[i];
  }
  return nullptr;
}

// The number after high_msg that a new message may take: in an echo area
// never 1, which is the high-water message's.
uint32_t NextNumber(const AreaHandle* area) { return area->echo_flag && area->high_msg == 0 ? 2 : area->high_msg + 1; }

}  // namespace

std::string MessageFileName(const AreaHandle* area, uint32_t number) {
  const SdmArea* sdm = SdmOf(area);
  const SdmAlias* alias = FindAlias(sdm, number);
  return std::string(sdm->dir_path) + (alias != nullptr ? alias->name : OwnFileName(number));
}

void ReleaseAliases(SdmArea* sdm) {
  for (uint32_t i = 0; i < sdm->alias_count; ++i) ReleaseBlock(sdm->aliases[i].name);
  ReleaseBlock(sdm->aliases);
  sdm->aliases = nullptr;
  sdm->alias_count = 0;
}

bool ScanMessageFiles(AreaHandle* area) {
  SdmArea* sdm = SdmOf(area);
  ReleaseBlock(sdm->msg_numbers);
  sdm->msg_numbers = nullptr;
  sdm->numbers_capacity = 0;
  ReleaseAliases(sdm);
  area->num_msg = 0;
  sdm->msg_numbers = static_cast<uint16_t*>(AllocateBlock(kNumbersStep * sizeof(uint16_t)));
  if (sdm->msg_numbers == nullptr) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  sdm->numbers_capacity = kNumbersStep;
  const std::string pattern = std::string(sdm->dir_path) + "*.msg";
  // A number listed from a file of another name ("0012.msg") is read from
  // that file: what is listed can be opened.
  std::vector<std::string> other_names;
  std::vector<uint16_t> other_numbers;
  std::vector<uint16_t> own_names;
  FindRecord* found = FindOpen(pattern.c_str(), 0);
  for (int more = found != nullptr ? 0 : 1; more == 0; more = FindNext(found)) {
    // A file shorter than a stored header is no message (yet).
    if (found->size < kStoredHeaderSize) continue;
    const uint16_t number = NumberFromFileName(found->name.c_str());
    if (number == 0) continue;
    if (area->num_msg >= sdm->numbers_capacity && !GrowNumbers(sdm)) {
      FindClose(found);
      return false;
    }
    sdm->msg_numbers[area->num_msg++] = number;
    if (number > area->high_msg) area->high_msg = number;
    if (EqualIgnoringCase(found->disk_name.c_str(), OwnFileName(number).c_str())) {
      own_names.push_back(number);
    } else {
      other_names.push_back(found->disk_name);
      other_numbers.push_back(number);
    }
  }
  FindClose(found);
  std::sort(own_names.begin(), own_names.end());
  std::vector<SdmAlias> aliases;
  for (size_t i = 0; i < other_names.size(); ++i) {
    aliases.push_back(SdmAlias{other_numbers[i], other_names[i].data()});
  }
  if (!KeepAliases(sdm, std::move(aliases), own_names)) return false;
  SortNumbers(sdm->msg_numbers, area->num_msg);
  // 10.MSG and 10.msg (or 0010.MSG) side by side are one message number.
  uint16_t* end = std::unique(sdm->msg_numbers, sdm->msg_numbers + area->num_msg);
  area->num_msg = static_cast<uint32_t>(end - sdm->msg_numbers);
  return true;
}

long FindNumber(const AreaHandle* area, uint32_t number) {
  if (number == 0 || number > kHighestNumber) return -1;
  const SdmArea* sdm = SdmOf(area);
  const uint16_t* begin = sdm->msg_numbers;
  const uint16_t* end = begin + area->num_msg;
  const uint16_t* at = std::lower_bound(begin, end, static_cast<uint16_t>(number));
  return at != end && *at == number ? static_cast<long>(at - begin) : -1;
}

bool AddNumber(AreaHandle* area, uint16_t number) {
  SdmArea* sdm = SdmOf(area);
  if (area->num_msg + 1 >= sdm->numbers_capacity && !GrowNumbers(sdm)) return false;
  uint16_t* end = sdm->msg_numbers + area->num_msg;
  // Sorted insertion also keeps the order when a message was created under
  // an explicit number above high_msg before a new one was numbered.
  uint16_t* at = std::lower_bound(sdm->msg_numbers, end, number);
  if (at != end && *at == number) return true;
  std::memmove(at + 1, at, static_cast<size_t>(end - at) * sizeof(uint16_t));
  *at = number;
  ++area->num_msg;
  return true;
}

void RemoveNumber(AreaHandle* area, uint16_t number) {
  SdmArea* sdm = SdmOf(area);
  const long index = FindNumber(area, number);
  if (index < 0) return;
  uint16_t* at = sdm->msg_numbers + index;
  std::memmove(at, at + 1, (area->num_msg - static_cast<uint32_t>(index) - 1) * sizeof(uint16_t));
  // A message made again under this number gets a file of its own name.
  if (const SdmAlias* alias = FindAlias(sdm, number)) {
    SdmAlias* entry = sdm->aliases + (alias - sdm->aliases);
    ReleaseBlock(entry->name);
    *entry = sdm->aliases[--sdm->alias_count];
  }
  --area->num_msg;
  if (number == area->high_msg) {
    area->high_msg = area->num_msg > 0 ? sdm->msg_numbers[area->num_msg - 1] : 0;
  }
  const uint32_t mark = GetHighWater(area);
  if (mark != 0 && mark != kAllOnes && mark == number) SetHighWater(area, number - 1u);
}

bool CatchUpWithDirectory(AreaHandle* area) {
  if (!ScanMessageFiles(area)) return false;
  // A file the scan leaves out (shorter than a header: another program is
  // still writing it) is stepped over, never truncated.
  while (area->high_msg < kHighestNumber && FileExists(MessageFileName(area, NextNumber(area)).c_str())) {
    area->high_msg = NextNumber(area);
  }
  return true;
}

// Without LockArea, other programs may add messages at any time: the next
// number is looked up in every letter case (a lookup of those few names,
// not a read of the directory), and only a file found there costs a new
// scan.  Under LockArea the area is this program's alone.
uint32_t NewMessageNumber(AreaHandle* area, bool* name_free) {
  *name_free = false;
  if (!area->locked_flag && area->high_msg < kHighestNumber) {
    if (FileExists(MessageFileName(area, NextNumber(area)).c_str()) && !CatchUpWithDirectory(area)) {
      return 0;
    }
    *name_free = true;
  }
  if (area->high_msg >= kHighestNumber) {
    SetError(ERR_BAD_FILE);
    return 0;
  }
  area->high_msg = NextNumber(area);
  return area->high_msg;
}

}  // namespace brevel::sdm
