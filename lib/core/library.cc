// Not yet written: the library entry points fail until this module lands.
#include "core/library.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

uint16_t last_error = ERR_NONE;

extern "C" {
int LibraryInit(InitRecord* init) { return 0; }
int LibraryTerm(void) { return 0; }
AreaHandle* OpenArea(const char* name, uint16_t open_mode, uint16_t area_type) {
  last_error = ERR_NOT_FOUND;
  return nullptr;
}
int AreaExists(uint16_t area_type, const char* name) { return 0; }
void SetAreaLimits(AreaHandle* area, uint32_t max_msg, uint32_t skip_msg, uint32_t keep_days) {}
}

namespace brevel {
uint16_t DefaultZone() { return 1; }
bool LockingEnabled() { return false; }
void* AllocateBlock(size_t size) { return nullptr; }
void ReleaseBlock(void* block) {}
void* ResizeBlock(void* block, size_t size) { return nullptr; }
void* AllocateLargeBlock(size_t size) { return nullptr; }
void ReleaseLargeBlock(void* block) {}
bool CheckArea(const AreaHandle* area) { return false; }
bool CheckMessage(const MsgHandle* msg) { return false; }
AreaHandle* NewAreaHandle(uint16_t area_type, const OperationTable& table) { return nullptr; }
void ReleaseAreaHandle(AreaHandle* area) {}
void AddOpenArea(AreaHandle* area) {}
bool RemoveOpenArea(AreaHandle* area) { return false; }
}  // namespace brevel
