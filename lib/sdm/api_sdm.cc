// The *.MSG back-end's area level: opening (and making) the directory,
// closing, and the area operations that need no message file.
#include "sdm/api_sdm.h"

#include <cstring>

#include "core/files.h"
#include "core/library.h"
#include "core/text_helpers.h"
#include "sdm/sdm_types.h"

namespace brevel::sdm {
namespace {

// Opens a directory of numbered message files as an area and fills its operation table, through
// which later calls reach this back-end. Opening builds the handle, attaches a zeroed SdmArea,
// makes the directory if allowed, then scans it into the sorted number list that lookups depend
// on. A failed step after the handle exists releases everything built so far. Closing stores a
// changed high-water mark before that state is freed.
const OperationTable kMsgOperations = {
    .CloseArea = CloseArea,
    .OpenMessage = OpenMessage,
    .CloseMessage = CloseMessage,
    .ReadMessage = ReadMessage,
    .WriteMessage = WriteMessage,
    .KillMessage = KillMessage,
    .LockArea = LockArea,
    .UnlockArea = UnlockArea,
    .SetTextPosition = SetTextPosition,
    .GetTextPosition = GetTextPosition,
    .NumberToUid = NumberToUid,
    .UidToNumber = UidToNumber,
    .GetHighWater = GetHighWater,
    .SetHighWater = SetHighWater,
    .GetTextLength = GetTextLength,
    .GetControlLength = GetControlLength,
    .GetNextUid = GetNextUid,
};

// Also serves a half-built area: without back-end data, only the handle itself is released.
void ReleaseArea(AreaHandle* area) {
  if (SdmArea* sdm = SdmOf(area)) {
    ReleaseBlock(sdm->msg_numbers);
    ReleaseAliases(sdm);
    ReleaseBlock(sdm);
    area->backend_data = nullptr;
  }
  ReleaseAreaHandle(area);
}

// The area name with its trailing '/' in dir_path; false when it does not
// fit (nothing is cut).
bool SetDirPath(SdmArea* sdm, const char* name) {
  const size_t length = std::strlen(name);
  // Counts the added slash and the NUL: "mail" and "mail/" both need 6 bytes. The name must not be
  // empty, or name[length - 1] would read before it.
  const size_t needed = length + (name[length - 1] == '/' ? 0 : 1) + 1;
  if (needed > kDirPathSize) return false;
  std::memcpy(sdm->dir_path, name, length + 1);
  AddTrailingChar(sdm->dir_path, '/');
  return true;
}

}  // namespace

AreaHandle* OpenMsgDirectory(const char* name, uint16_t open_mode, uint16_t area_type) {
  if (name == nullptr || name[0] == '\0') {
    SetError(ERR_BAD_ARG);
    return nullptr;
  }
  AreaHandle* area = NewAreaHandle(area_type, kMsgOperations);
  if (area == nullptr) return nullptr;
  auto* sdm = static_cast<SdmArea*>(AllocateBlock(sizeof(SdmArea)));
  if (sdm == nullptr) {
    SetError(ERR_NO_MEMORY);
    ReleaseArea(area);
    return nullptr;
  }
  // The zeroed pointers and counts let ReleaseArea run before the scan has allocated anything.
  std::memset(sdm, 0, sizeof *sdm);
  area->backend_data = sdm;
  if (!SetDirPath(sdm, name)) {
    SetError(ERR_BAD_ARG);
    ReleaseArea(area);
    return nullptr;
  }
  area->num_msg = 0;
  // The scan only ever raises high_msg, so it must start from 0 here.
  area->high_msg = 0;
  // kAllOnes means not read yet; GetHighWater fetches the mark from message 1 on first use.
  area->high_water = kAllOnes;
  if (!DirectoryExists(sdm->dir_path)) {
    if (open_mode == OPEN_EXISTING || MakeDirectory(sdm->dir_path) != 0) {
      SetError(ERR_NOT_FOUND);
      ReleaseArea(area);
      return nullptr;
    }
  }
  // The scan has already set the error on failure.
  if (!ScanMessageFiles(area)) {
    ReleaseArea(area);
    return nullptr;
  }
  area->header_size = MESSAGE_HEADER_SIZE;
  SetError(ERR_NONE);
  return area;
}

int MsgDirectoryExists(const char* name) {
  const bool exists = name != nullptr && name[0] != '\0' && DirectoryExists(name);
  SetError(ERR_NONE);
  return exists ? 1 : 0;
}

int CloseArea(AreaHandle* area) {
  if (!CheckArea(area)) return -1;
  SdmArea* sdm = SdmOf(area);
  // Comes before the open-message check, so even a refused close stores the mark; success clears
  // high_water_changed, and the next close does not write it again.
  const bool mark_stored = !sdm->high_water_changed || WriteHighWaterMessage(area);
  if (sdm->open_msgs != 0) {
    SetError(ERR_MSGS_OPEN);
    return -1;
  }
  ReleaseArea(area);
  // As with close(2), the area is closed either way; -1 tells that its new
  // high-water mark could not be stored.
  if (!mark_stored) {
    SetError(ERR_WRITE);
    return -1;
  }
  SetError(ERR_NONE);
  return 0;
}

int LockArea(AreaHandle* area) {
  if (!CheckArea(area)) return -1;
  SetError(ERR_NONE);
  return 0;
}

int UnlockArea(AreaHandle* area) {
  if (!CheckArea(area)) return -1;
  SetError(ERR_NONE);
  return 0;
}

// The number is returned as it is, without a check that such a message exists.
uint32_t NumberToUid(AreaHandle* area, uint32_t msg_number) {
  if (!CheckArea(area)) return kAllOnes;
  SetError(ERR_NONE);
  return msg_number;
}

uint32_t UidToNumber(AreaHandle* area, uint32_t uid, uint16_t lookup_mode) {
  if (!CheckArea(area)) return kAllOnes;
  const SdmArea* sdm = SdmOf(area);
  const uint16_t wanted = static_cast<uint16_t>(uid);
  uint32_t result = 0;
  for (uint32_t i = 0; i < area->num_msg; ++i) {
    const uint16_t number = sdm->msg_numbers[i];
    if (number == wanted) {
      result = number;
      break;
    }
    if (lookup_mode == LOOKUP_NEXT_HIGHER && number > wanted) {
      result = number;
      break;
    }
    // No break here: the list ascends, so later entries come closer. With 2, 5, 9 and uid 6, this
    // ends at 5, while LOOKUP_NEXT_HIGHER gives 9.
    if (lookup_mode == LOOKUP_NEXT_LOWER && number < wanted) result = number;
  }
  // 0 can stand for "none" because the scan never lists a message 0.
  if (result == 0) {
    SetError(ERR_NOT_FOUND);
    return 0;
  }
  SetError(ERR_NONE);
  return result;
}

uint32_t GetNextUid(AreaHandle* area) {
  if (!CheckArea(area)) return 0;
  if (!area->locked_flag) {
    SetError(ERR_NOT_LOCKED);
    return 0;
  }
  SetError(ERR_NONE);
  return area->high_msg + 1;
}

uint32_t MessageUid(MsgHandle* msg) { return AsSdm(msg)->number; }

}  // namespace brevel::sdm
