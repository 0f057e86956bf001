// The *.MSG back-end: a directory of numbered FTS-0001 stored messages
// opened as an area.
#ifndef BREVEL_SDM_API_SDM_H_
#define BREVEL_SDM_API_SDM_H_

#include <cstdint>

#include "core/brevel.h"

namespace brevel::sdm {

AreaHandle* OpenMsgDirectory(const char* name, uint16_t open_mode, uint16_t area_type);
int MsgDirectoryExists(const char* name);
// The UID of a valid message handle: its number.
uint32_t MessageUid(MsgHandle* msg);

}  // namespace brevel::sdm

#endif  // BREVEL_SDM_API_SDM_H_
