// The message-number list of a *.MSG area: the scan of the directory, the
// numbering of new messages and the upkeep when messages come and go.
#include <algorithm>
#include <cstring>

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

}  // namespace

std::string MessageFileName(const AreaHandle* area, uint32_t number) {
  return std::string(SdmOf(area)->dir_path) + std::to_string(number) + ".msg";
}

bool ScanMessageFiles(AreaHandle* area) {
  SdmArea* sdm = SdmOf(area);
  ReleaseBlock(sdm->msg_numbers);
  sdm->msg_numbers = nullptr;
  sdm->numbers_capacity = 0;
  area->num_msg = 0;
  sdm->msg_numbers = static_cast<uint16_t*>(AllocateBlock(kNumbersStep * sizeof(uint16_t)));
  if (sdm->msg_numbers == nullptr) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  sdm->numbers_capacity = kNumbersStep;
  const std::string pattern = std::string(sdm->dir_path) + "*.msg";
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
  }
  FindClose(found);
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
  --area->num_msg;
  if (number == area->high_msg) {
    area->high_msg = area->num_msg > 0 ? sdm->msg_numbers[area->num_msg - 1] : 0;
  }
  const uint32_t mark = GetHighWater(area);
  if (mark != 0 && mark != kAllOnes && mark == number) SetHighWater(area, number - 1u);
}

uint32_t NewMessageNumber(AreaHandle* area) {
  if (!area->locked_flag && area->high_msg < kHighestNumber &&
      FileExists(MessageFileName(area, area->high_msg + 1).c_str())) {
    // Another program has added messages since the last scan.
    if (!ScanMessageFiles(area)) return 0;
    // A file the scan leaves out (shorter than a header: another program
    // is still writing it) is stepped over, never truncated.
    while (area->high_msg < kHighestNumber &&
           FileExists(MessageFileName(area, area->high_msg + 1).c_str())) {
      ++area->high_msg;
    }
  }
  if (area->high_msg >= kHighestNumber) {
    SetError(ERR_BAD_FILE);
    return 0;
  }
  ++area->high_msg;
  // Message 1 of an echo area is the high-water message.
  if (area->echo_flag && area->high_msg == 1) area->high_msg = 2;
  return area->high_msg;
}

}  // namespace brevel::sdm
