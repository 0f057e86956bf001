// The library's frame: initialisation and termination, the choice of
// back-end by area type, the allocation hooks, handle checks and the list
// of open native areas.
#include "core/library.h"

#include <cstdlib>
#include <cstring>

#include "native/bv_area.h"
#include "native/bv_format.h"
#include "native/bv_msg.h"
#include "native/bv_types.h"
#include "native/bv_uid.h"
#include "sdm/api_sdm.h"

uint16_t last_error = ERR_NONE;

namespace brevel {
namespace {

// Bit of the area type that selects the native back-end.
constexpr uint16_t kNativeTypeBit = 0x02;

void* DefaultAllocate(uint32_t size) { return std::malloc(size); }
void DefaultRelease(void* block) { std::free(block); }
void* DefaultResize(void* block, uint32_t size) { return std::realloc(block, size); }

// No slot may be null, since the block functions below call them unchecked. The plain and the
// large hooks are two separate families: a block has to go back through the family it came from.
struct Hooks {
  AllocateHook allocate = DefaultAllocate;
  ReleaseHook release = DefaultRelease;
  ResizeHook resize = DefaultResize;
  AllocateHook large_allocate = DefaultAllocate;
  ReleaseHook large_release = DefaultRelease;
  ResizeHook large_resize = DefaultResize;
};

// The initial values are what holds before LibraryInit: zone 1, no locking and the C library's
// heap.
struct LibraryState {
  InitRecord init{};
  uint16_t default_zone = 1;
  bool locking = false;
  Hooks hooks;
  AreaHandle* open_areas = nullptr;  // newest first, linked through Bvd::next_area
};

// Built on the first call, so it is also ready for code that runs during static initialisation.
LibraryState& State() {
  static LibraryState state;
  return state;
}

// Tests one bit and ignores the rest: 0x03 is native, 0x01 is not. Whatever is not native goes to
// the sdm back-end.
bool IsNativeType(uint16_t area_type) { return (area_type & kNativeTypeBit) != 0; }

// The hooks take 32-bit sizes; anything larger cannot be had.
bool FitsHook(size_t size) { return size <= 0xFFFFFFFFu; }

// A null hook keeps the one in the slot, which after a second LibraryInit may be an earlier
// caller's and not the default.
template <typename Hook>
void Replace(Hook* slot, Hook hook) {
  if (hook != nullptr) *slot = hook;
}

}  // namespace

uint16_t DefaultZone() { return State().default_zone; }
bool LockingEnabled() { return State().locking; }

void* AllocateBlock(size_t size) {
  if (!FitsHook(size)) return nullptr;
  // A request for 0 bytes asks for 1, because malloc(0) may return null and that would read as a
  // lack of memory.
  return State().hooks.allocate(static_cast<uint32_t>(size == 0 ? 1 : size));
}

// Null stops here, so a caller's release hook need not cope with it.
void ReleaseBlock(void* block) {
  if (block != nullptr) State().hooks.release(block);
}

// On null the old block is still the caller's when the size was too big for the hook, and with the
// default realloc in general. Size 0 becomes 1 because realloc with 0 may free the block.
void* ResizeBlock(void* block, size_t size) {
  if (!FitsHook(size)) return nullptr;
  return State().hooks.resize(block, static_cast<uint32_t>(size == 0 ? 1 : size));
}

void* AllocateLargeBlock(size_t size) {
  if (!FitsHook(size)) return nullptr;
  return State().hooks.large_allocate(static_cast<uint32_t>(size == 0 ? 1 : size));
}

void ReleaseLargeBlock(void* block) {
  if (block != nullptr) State().hooks.large_release(block);
}

// Sets last_error only on failure; a good handle leaves the earlier value in place.
bool CheckArea(const AreaHandle* area) {
  if (area == nullptr || area->area_version != AREA_VERSION || area->area_id != AREA_ID) {
    SetError(ERR_BAD_HANDLE);
    return false;
  }
  return true;
}

bool CheckMessage(const MsgHandle* msg) {
  // The order matters: msg->area is read only once the message's own marks have matched.
  if (msg == nullptr || msg->msg_version != MSG_VERSION || msg->msg_id != MSG_ID ||
      !CheckArea(msg->area)) {
    SetError(ERR_BAD_HANDLE);
    return false;
  }
  return true;
}

// Each area gets its own copy of the operation table, released with the handle. Fields not set
// here are zero, so the back-end has to attach its data before AddOpenArea can be used.
AreaHandle* NewAreaHandle(uint16_t area_type, const OperationTable& table) {
  auto* area = static_cast<AreaHandle*>(AllocateBlock(sizeof(AreaHandle)));
  auto* ops = static_cast<OperationTable*>(AllocateBlock(sizeof(OperationTable)));
  if (area == nullptr || ops == nullptr) {
    // Either block may be the one that failed; ReleaseBlock ignores the null one.
    ReleaseBlock(area);
    ReleaseBlock(ops);
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  std::memset(area, 0, sizeof(AreaHandle));
  *ops = table;
  area->area_id = AREA_ID;
  area->area_version = AREA_VERSION;
  area->handle_size = sizeof(AreaHandle);
  // The echo flag is split off into echo_flag, so area_type compares equal for echo and other
  // areas.
  area->area_type = static_cast<uint16_t>(area_type & ~AREA_FLAG_ECHO);
  area->echo_flag = (area_type & AREA_FLAG_ECHO) != 0 ? 1 : 0;
  area->header_size = MESSAGE_HEADER_SIZE;
  area->ops = ops;
  return area;
}

// Frees just the handle and its table. Back-end data has to be released, and a native area taken
// off the open list, before this call.
void ReleaseAreaHandle(AreaHandle* area) {
  if (area == nullptr) return;
  area->area_id = 0;
  area->area_version = 0;
  ReleaseBlock(area->ops);
  area->ops = nullptr;
  ReleaseBlock(area);
}

// The area must not be in the list already: adding the newest one twice would link it to itself,
// and walks of the list would not end.
void AddOpenArea(AreaHandle* area) {
  native::BvdOf(area)->next_area = State().open_areas;
  State().open_areas = area;
}

bool RemoveOpenArea(AreaHandle* area) {
  // `link` points at the pointer that leads to the current area, so the head needs no special
  // case. With C, B, A in the list, removing B writes A into C's next_area.
  AreaHandle** link = &State().open_areas;
  while (*link != nullptr) {
    if (*link == area) {
      *link = native::BvdOf(area)->next_area;
      native::BvdOf(area)->next_area = nullptr;
      return true;
    }
    link = &native::BvdOf(*link)->next_area;
  }
  SetError(ERR_BAD_ARG);
  return false;
}

}  // namespace brevel

using brevel::State;

extern "C" {

// Call it before anything is allocated that will outlive the call: after a change of hooks, older
// blocks would be handed to the new release hook.
int LibraryInit(InitRecord* init) {
  brevel::LibraryState& state = State();
  // Byte-range locks always exist on this platform: the sharing service
  // counts as installed.
  const uint16_t share_present = 1;
  state.locking = share_present != 0;
  if (init == nullptr) return 0;  // nothing to copy: the other settings stay
  state.init = *init;
  init->share_present = share_present;
  state.init.share_present = share_present;
  state.default_zone = state.init.default_zone;
  // With version_wanted 0 the hook fields are ignored and the present hooks stay.
  if (state.init.version_wanted >= 1) {
    brevel::Hooks& hooks = state.hooks;
    brevel::Replace(&hooks.allocate, state.init.allocate);
    brevel::Replace(&hooks.release, state.init.release);
    brevel::Replace(&hooks.resize, state.init.resize);
    brevel::Replace(&hooks.large_allocate, state.init.large_allocate);
    brevel::Replace(&hooks.large_release, state.init.large_release);
    brevel::Replace(&hooks.large_resize, state.init.large_resize);
  }
  return 0;
}

// Walks the open list, which holds only native areas because the link lives in the Bvd. Hooks,
// zone and locking keep their values afterwards.
int LibraryTerm(void) {
  AreaHandle* area = State().open_areas;
  while (area != nullptr) {
    // CloseArea unlinks and releases the area, so take the link first.
    AreaHandle* next = brevel::native::BvdOf(area)->next_area;
    if (brevel::native::CloseArea(area) != 0) {
      // A message that cannot be closed (its undo keeps failing) would keep
      // the area, its files and its memory for good: the library ends, so
      // they go all the same.
      brevel::native::DiscardOpenMessages(area);
      brevel::native::CloseArea(area);
    }
    area = next;
  }
  State().open_areas = nullptr;
  return 0;
}

AreaHandle* OpenArea(const char* name, uint16_t open_mode, uint16_t area_type) {
  if (brevel::IsNativeType(area_type)) {
    return brevel::native::OpenNativeArea(name, open_mode, area_type);
  }
  return brevel::sdm::OpenMsgDirectory(name, open_mode, area_type);
}

int AreaExists(uint16_t area_type, const char* name) {
  if (brevel::IsNativeType(area_type)) return brevel::native::NativeAreaExists(name);
  return brevel::sdm::MsgDirectoryExists(name);
}

// Returns nothing, so a refusal shows only in last_error, which success does not reset here.
// SetAreaLimitsChecked reports the result and sets ERR_NONE on success.
void SetAreaLimits(AreaHandle* area, uint32_t max_msg, uint32_t skip_msg, uint32_t keep_days) {
  if (!brevel::CheckArea(area)) return;
  // Only a native area keeps limits; its backend_data is a Bvd.
  if (!brevel::IsNativeType(area->area_type)) {
    brevel::SetError(ERR_BAD_HANDLE);
    return;
  }
  brevel::native::SetNativeAreaLimits(area, max_msg, skip_msg, keep_days);
}

int SetAreaLimitsChecked(AreaHandle* area, uint32_t max_msg, uint32_t skip_msg, uint32_t keep_days) {
  if (!brevel::CheckArea(area)) return -1;
  if (!brevel::IsNativeType(area->area_type)) {
    brevel::SetError(ERR_BAD_HANDLE);
    return -1;
  }
  if (!brevel::native::SetNativeAreaLimits(area, max_msg, skip_msg, keep_days)) return -1;
  brevel::SetError(ERR_NONE);
  return 0;
}

// A bad handle gives 0 together with ERR_BAD_HANDLE. CheckMessage has also checked the area, so
// its type can be read.
uint32_t GetMessageUid(MsgHandle* msg) {
  if (!brevel::CheckMessage(msg)) return 0;
  if (brevel::IsNativeType(msg->area->area_type)) return brevel::native::MessageUid(msg);
  return brevel::sdm::MessageUid(msg);
}

const char* ErrorText(uint16_t error_code) {
  // Indexed by the error code, so the order must follow the ERR_ values and a new code needs its
  // text at the same position. The 13 texts serve codes 0 to 12; 13 gives "unknown error". The
  // strings are static and not to be released.
  static const char* const kTexts[] = {
      "no error",                          // ERR_NONE
      "bad area or message handle",        // ERR_BAD_HANDLE
      "damaged file",                      // ERR_BAD_FILE
      "out of memory",                     // ERR_NO_MEMORY
      "write failed (disk full?)",         // ERR_WRITE
      "not found",                         // ERR_NOT_FOUND
      "bad argument",                      // ERR_BAD_ARG
      "messages still open",               // ERR_MSGS_OPEN
      "area not locked",                   // ERR_NOT_LOCKED
      "area in use by another program",    // ERR_SHARING
      "not allowed in this open mode",     // ERR_ACCESS
      "message deleted",                   // ERR_DELETED
      "message too big to rewrite",        // ERR_TOO_BIG
  };
  return error_code < sizeof kTexts / sizeof kTexts[0] ? kTexts[error_code] : "unknown error";
}

int PackMessageHeader(const MessageHeader* header, uint8_t bytes[MESSAGE_HEADER_SIZE]) {
  // An array parameter is really a pointer, so it can be null and its size is not enforced: the
  // caller must supply MESSAGE_HEADER_SIZE bytes.
  if (header == nullptr || bytes == nullptr) {
    brevel::SetError(ERR_BAD_ARG);
    return -1;
  }
  brevel::native::EncodeMessageHeader(*header, bytes);
  return 0;
}

int UnpackMessageHeader(const uint8_t bytes[MESSAGE_HEADER_SIZE], MessageHeader* header) {
  if (header == nullptr || bytes == nullptr) {
    brevel::SetError(ERR_BAD_ARG);
    return -1;
  }
  *header = brevel::native::DecodeMessageHeader(bytes);
  return 0;
}

}  // extern "C"
