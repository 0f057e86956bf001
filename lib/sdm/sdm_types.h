// In-memory records of the *.MSG back-end and the functions its modules
// share.  The area's num_msg, current_msg, high_msg and high_water live in
// the AreaHandle.
#ifndef BREVEL_SDM_SDM_TYPES_H_
#define BREVEL_SDM_SDM_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/brevel.h"

namespace brevel::sdm {

// The directory name with its trailing '/' and the NUL must fit here.
constexpr size_t kDirPathSize = 80;
// Message numbers are 16-bit: 1 to 65535.
constexpr uint32_t kHighestNumber = 65535;
// The message-number list grows in steps of this many entries.
constexpr uint32_t kNumbersStep = 256;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// A message listed under a file name that is not its number's own
// ("0012.msg" for message 12, and no "12.msg" beside it).
struct SdmAlias {
  uint16_t number;
  char* name;  // the file's name in the directory
};

// One per open *.MSG area, at AreaHandle::backend_data.
struct SdmArea {
  char dir_path[kDirPathSize];  // always ends in '/'
  uint16_t* msg_numbers;        // ascending, no duplicates, num_msg in use
  uint32_t numbers_capacity;
  SdmAlias* aliases;            // the listed messages read from such files
  uint32_t alias_count;
  bool high_water_changed;      // CloseArea rewrites message 1
  uint16_t open_msgs;
};

// A *.MSG message handle.  `common` must stay the first member: the
// library passes &common as the MsgHandle.
struct SdmMessage {
  MsgHandle common;
  int msg_file;
  uint32_t text_pos;
  uint32_t control_length;  // strlen + 1 of control_info; all ones while not loaded
  char* control_info;
  uint32_t body_length;     // file size - 190; all ones while not measured
  uint32_t text_start;      // body bytes taken by the control lines
  uint32_t kludge_length;   // bytes of INTL/FMPT/TOPT lines this handle wrote
  uint32_t number;          // the message number, which is its UID
};

inline SdmArea* SdmOf(const AreaHandle* area) { return static_cast<SdmArea*>(area->backend_data); }
inline SdmMessage* AsSdm(MsgHandle* msg) { return reinterpret_cast<SdmMessage*>(msg); }

// The file of message `number`: dir_path + "%u.msg", or the file the scan
// listed it from when that has another name.
std::string MessageFileName(const AreaHandle* area, uint32_t number);
// Releases the list of such files.
void ReleaseAliases(SdmArea* sdm);

// The message-number list (msg_numbers.cc).
bool ScanMessageFiles(AreaHandle* area);
// Position of `number` in the list, or -1.
long FindNumber(const AreaHandle* area, uint32_t number);
// Inserts `number` at its sorted place unless present; false (and
// ERR_NO_MEMORY) when the list cannot grow.
bool AddNumber(AreaHandle* area, uint16_t number);
// Takes `number` out of the list and keeps high_msg and the high-water mark.
void RemoveNumber(AreaHandle* area, uint16_t number);
// The number of a new message; 0 (last_error set) when there is none.
// `name_free` tells whether the number was just checked to have no file in
// any letter case, so that its own name can be made exclusively.
uint32_t NewMessageNumber(AreaHandle* area, bool* name_free);
// Takes in the messages other programs have added since the last scan:
// the list is read again and high_msg steps over every following file.
bool CatchUpWithDirectory(AreaHandle* area);

// The table slots, one module per concern.
int CloseArea(AreaHandle* area);
MsgHandle* OpenMessage(AreaHandle* area, uint16_t mode, uint32_t msg_number);
// OpenMessage, but MODE_CREATE of an existing file keeps its bytes when
// `truncate` is false: the caller writes over them.
MsgHandle* OpenMessageFile(AreaHandle* area, uint16_t mode, uint32_t msg_number, bool truncate);
int CloseMessage(MsgHandle* msg);
uint32_t ReadMessage(MsgHandle* msg, MessageHeader* header, uint32_t text_offset, uint32_t text_bytes,
                     uint8_t* text, uint32_t control_bytes, uint8_t* control);
int WriteMessage(MsgHandle* msg, int append, MessageHeader* header, const uint8_t* text,
                 uint32_t text_length, uint32_t total_text_length, uint32_t control_length,
                 const uint8_t* control);
int KillMessage(AreaHandle* area, uint32_t msg_number);
int LockArea(AreaHandle* area);
int UnlockArea(AreaHandle* area);
int SetTextPosition(MsgHandle* msg, uint32_t position);
uint32_t GetTextPosition(MsgHandle* msg);
uint32_t NumberToUid(AreaHandle* area, uint32_t msg_number);
uint32_t UidToNumber(AreaHandle* area, uint32_t uid, uint16_t lookup_mode);
uint32_t GetHighWater(AreaHandle* area);
int SetHighWater(AreaHandle* area, uint32_t msg_number);
uint32_t GetTextLength(MsgHandle* msg);
uint32_t GetControlLength(MsgHandle* msg);
uint32_t GetNextUid(AreaHandle* area);

// Writes the high-water message 1 (high_water.cc).  False when its file
// was opened but could not be written whole: the mark is not stored.
bool WriteHighWaterMessage(AreaHandle* area);

}  // namespace brevel::sdm

#endif  // BREVEL_SDM_SDM_TYPES_H_
