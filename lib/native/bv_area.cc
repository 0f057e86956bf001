// Native areas: turning a base path into the .bvd/.bvi pair, creating a
// new area or opening and validating an existing one, the BaseHeader's
// copies in memory, and closing the area again.
#include "native/bv_area.h"

#include <cstring>
#include <new>
#include <string>

#include "core/library.h"
#include "native/bv_data.h"
#include "native/bv_idx.h"
#include "native/bv_kill.h"
#include "native/bv_lock.h"
#include "native/bv_msg.h"
#include "native/bv_read.h"
#include "native/bv_types.h"
#include "native/bv_uid.h"
#include "native/bv_write.h"
#include "platform/env.h"

namespace brevel::native {

const OperationTable kNativeOperations = {
    CloseArea,       OpenMessage,     CloseMessage,  ReadMessage,      WriteMessage,
    KillMessage,     LockArea,        UnlockArea,    SetTextPosition,  GetTextPosition,
    NumberToUid,     UidToNumber,     GetHighWater,  SetHighWater,     GetTextLength,
    GetControlLength, GetNextUid,
};

namespace {

using platform::GetEnv;

constexpr uint32_t kMaxMessages = 1000000;
constexpr uint16_t kMaxHeaderLen = 1024;  // len must stay below this

std::string DataFileName(const char* base_path) { return std::string(base_path) + ".bvd"; }
std::string IndexFileName(const char* base_path) { return std::string(base_path) + ".bvi"; }

bool FitsNameBuffer(const char* base_path) {
  return std::strlen(base_path) <= kMaxBasePath;
}

void CloseFiles(Bvd* bvd) {
  bvd->view.Release();
  if (bvd->data_fd >= 0) GetEnv()->Close(bvd->data_fd);
  if (bvd->index_fd >= 0) GetEnv()->Close(bvd->index_fd);
  bvd->data_fd = -1;
  bvd->index_fd = -1;
}

// The error of a file of the pair that did not open: a file that another
// program holds (a repair or a reindex putting its files in place) is busy,
// not missing, so the caller tries again instead of creating or giving up.
void SetOpenFailure() {
  SetError(GetEnv()->LastError() == platform::Error::kSharing ? ERR_SHARING : ERR_NOT_FOUND);
}

// Opens the data file, then the index file, read/write and shared with
// every other process; `create` also creates and truncates them.
// `data_opened` tells whether the data file was opened before a failure.
bool OpenFilePair(Bvd* bvd, const char* base_path, bool create, bool* data_opened = nullptr) {
  const platform::OpenOptions options{platform::Access::kReadWrite, platform::Share::kDenyNone,
                                      create, create};
  bvd->data_fd = GetEnv()->Open(DataFileName(base_path), options);
  if (data_opened != nullptr) *data_opened = bvd->data_fd >= 0;
  if (bvd->data_fd < 0) {
    SetOpenFailure();
    return false;
  }
  bvd->index_fd = GetEnv()->Open(IndexFileName(base_path), options);
  if (bvd->index_fd < 0) {
    SetOpenFailure();
    CloseFiles(bvd);
    return false;
  }
  return true;
}

// The header of a freshly opened or created area goes to memory and the
// position starts before the first message.
void TakeNewHeader(AreaHandle* area, const BaseHeader& header) {
  LoadBaseHeader(area, header);
  BvdOf(area)->header_on_disk = header;
  BvdOf(area)->header_on_disk_known = true;
  RewindPosition(area);
  area->header_size = MESSAGE_HEADER_SIZE;
}

bool FileExists(const std::string& name) { return GetEnv()->Stat(name).exists; }

bool OpenExistingArea(AreaHandle* area, const char* base_path) {
  Bvd* bvd = BvdOf(area);
  if (!OpenFilePair(bvd, base_path, false)) return false;
  BaseHeader header;
  if (!ReadBaseHeader(area, &header)) {
    CloseFiles(bvd);
    return false;
  }
  if (!ValidateBaseHeader(header)) {
    CloseFiles(bvd);
    SetError(ERR_BAD_FILE);
    return false;
  }
  TakeNewHeader(area, header);
  return true;
}

bool WriteHeaderBytes(int fd, const BaseHeader& header) {
  uint8_t bytes[kBaseHeaderSize];
  EncodeBaseHeader(header, bytes);
  return GetEnv()->WriteAt(fd, 0, bytes, sizeof bytes) == static_cast<int64_t>(sizeof bytes);
}

bool CreateArea(AreaHandle* area, const char* base_path) {
  Bvd* bvd = BvdOf(area);
  bool data_opened = false;
  if (!OpenFilePair(bvd, base_path, true, &data_opened)) {
    // The data file, already created empty, would stand without its index
    // as half an area and block every later creation: take it away again.
    if (data_opened) GetEnv()->Delete(DataFileName(base_path));
    return false;
  }
  const BaseHeader header = NewAreaBaseHeader(base_path);
  if (!WriteHeaderBytes(bvd->data_fd, header)) {
    CloseFiles(bvd);
    GetEnv()->Delete(DataFileName(base_path));
    GetEnv()->Delete(IndexFileName(base_path));
    SetError(ERR_WRITE);
    return false;
  }
  TakeNewHeader(area, header);
  return true;
}

// Releases what OpenNativeArea allocated; any of the parts may be missing.
void ReleaseNativeArea(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  if (bvd != nullptr) {
    // A failed write-back still lowers the nesting; repeat until released.
    while (bvd->hix != nullptr && !IndexRelease(bvd->hix)) {
    }
    bvd->hix = nullptr;
    ReleaseHeaderView(bvd);
    ReleaseDataWindow(bvd);
    ReleaseBlock(bvd->gather);
    bvd->~Bvd();
    ReleaseBlock(bvd);
    area->backend_data = nullptr;
  }
  ReleaseAreaHandle(area);
}

AreaHandle* NewNativeArea(uint16_t area_type) {
  AreaHandle* area = NewAreaHandle(area_type, kNativeOperations);
  if (area == nullptr) return nullptr;
  void* memory = AllocateBlock(sizeof(Bvd));
  if (memory == nullptr) {
    ReleaseNativeArea(area);
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  Bvd* bvd = new (memory) Bvd();
  area->backend_data = bvd;
  bvd->hix = IndexCreate(area);
  if (bvd->hix == nullptr) {
    ReleaseNativeArea(area);
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  return area;
}

}  // namespace

AreaHandle* OpenNativeArea(const char* base_path, uint16_t open_mode, uint16_t area_type) {
  // A name that does not fit the file-name buffer is refused before any
  // file is touched.
  if (base_path == nullptr || !FitsNameBuffer(base_path)) {
    SetError(ERR_BAD_ARG);
    return nullptr;
  }
  AreaHandle* area = NewNativeArea(area_type);
  if (area == nullptr) return nullptr;
  SetError(ERR_NONE);

  bool opened = false;
  if (open_mode == OPEN_EXISTING || open_mode == OPEN_CREATE_IF_NEEDED) {
    opened = OpenExistingArea(area, base_path);
  } else {
    SetError(ERR_NOT_FOUND);
  }
  if (!opened && last_error == ERR_NOT_FOUND) {
    if (open_mode == OPEN_CREATE) {
      opened = CreateArea(area, base_path);
    } else if (open_mode == OPEN_CREATE_IF_NEEDED) {
      // Creating truncates: only an area with neither file is created.  Half
      // an area (for example a data file full of mail whose index cannot be
      // opened) is left as it is.
      if (FileExists(DataFileName(base_path)) || FileExists(IndexFileName(base_path))) {
        SetError(ERR_BAD_FILE);
      } else {
        opened = CreateArea(area, base_path);
      }
    }
  }
  if (!opened) {
    ReleaseNativeArea(area);
    return nullptr;
  }
  AddOpenArea(area);
  SetError(ERR_NONE);  // a created area leaves no trace of the failed open
  return area;
}

int NativeAreaExists(const char* base_path) {
  if (base_path == nullptr || !FitsNameBuffer(base_path)) return 0;
  if (!GetEnv()->Stat(DataFileName(base_path)).is_regular) return 0;
  return GetEnv()->Stat(IndexFileName(base_path)).is_regular ? 1 : 0;
}

int CloseArea(AreaHandle* area) {
  if (!CheckArea(area)) return -1;
  Bvd* bvd = BvdOf(area);
  NativeMsg* msg = bvd->open_msgs;
  while (msg != nullptr) {
    NativeMsg* next = msg->next_open;  // the close releases msg
    if (brevel::native::CloseMessage(AsHandle(msg)) != 0) {
      SetError(ERR_MSGS_OPEN);
      return -1;
    }
    msg = next;
  }
  bool written = true;
  if (bvd->fHaveExclusive && !EndExclusive(area)) written = false;
  if (bvd->area_lock_depth > 0) {
    // One unlock writes the index back and releases the lock however deep
    // the nesting was.
    bvd->area_lock_depth = 1;
    if (bvd->lock_depth > 0) bvd->lock_depth = 1;
    if (UnlockArea(area) != 0) written = false;
  }
  while (!IndexRelease(bvd->hix)) {
  }
  bvd->hix = nullptr;
  CloseFiles(bvd);
  RemoveOpenArea(area);
  ReleaseNativeArea(area);
  // As with close(2), the area is closed either way; -1 with ERR_WRITE says
  // that what it still held for the file (a batch's index, a header) did
  // not reach it.
  if (!written) {
    SetError(ERR_WRITE);
    return -1;
  }
  return 0;
}

bool ReadBaseHeader(AreaHandle* area, BaseHeader* header) {
  const int fd = BvdOf(area)->data_fd;
  // Byte-range locks are advisory here: a lock of another open file on
  // byte 0 makes the read count as refused, as a locked region would be.
  if (GetEnv()->RegionLockedByOther(fd, 0, 1)) {
    SetError(ERR_SHARING);
    return false;
  }
  uint8_t bytes[kBaseHeaderSize];
  const int64_t got = GetEnv()->ReadAt(fd, 0, bytes, sizeof bytes);
  if (got != static_cast<int64_t>(sizeof bytes)) {
    const bool refused = got < 0 && GetEnv()->LastError() == platform::Error::kSharing;
    SetError(refused ? ERR_SHARING : ERR_BAD_FILE);
    return false;
  }
  *header = DecodeBaseHeader(bytes);
  return true;
}

bool ValidateBaseHeader(const BaseHeader& header) {
  // uid + 1 is taken in 64 bits so that uid 0xFFFFFFFF does not wrap.
  const uint64_t uid_limit = static_cast<uint64_t>(header.uid) + 1;
  const int32_t end = header.end_frame;
  return header.num_msg <= header.high_msg && header.num_msg <= uid_limit &&
         header.high_msg <= uid_limit && header.num_msg <= kMaxMessages &&
         header.num_msg == header.high_msg && header.len >= kBaseHeaderSize &&
         header.len < kMaxHeaderLen && header.begin_frame <= end && header.last_frame <= end &&
         header.free_frame <= end && header.last_free_frame <= end && end != 0;
}

void LoadBaseHeader(AreaHandle* area, const BaseHeader& header) {
  Bvd* bvd = BvdOf(area);
  bvd->len = header.len;
  bvd->sz_bvhdr = header.sz_bvhdr;
  bvd->max_msg = header.max_msg;
  bvd->keep_days = header.keep_days;
  bvd->skip_msg = static_cast<uint16_t>(header.skip_msg);
  bvd->uid = header.uid;
  bvd->foFirst = header.begin_frame;
  bvd->foLast = header.last_frame;
  bvd->free_frame = header.free_frame;
  bvd->last_free_frame = header.last_free_frame;
  bvd->end_frame = header.end_frame;
  // The stored high_msg is not trusted: both counts come from num_msg.
  area->num_msg = header.num_msg;
  area->high_msg = header.num_msg;
  area->high_water = header.high_water;
}

BaseHeader StoreBaseHeader(const AreaHandle* area) {
  const Bvd* bvd = BvdOf(area);
  BaseHeader header;  // base and both reserved stretches stay zero
  header.len = bvd->len;
  header.reserved = 0;
  header.num_msg = area->num_msg;
  header.high_msg = area->high_msg;
  header.skip_msg = bvd->skip_msg;
  header.high_water = area->high_water;
  header.uid = bvd->uid;
  header.begin_frame = bvd->foFirst;
  header.last_frame = bvd->foLast;
  header.free_frame = bvd->free_frame;
  header.last_free_frame = bvd->last_free_frame;
  header.end_frame = bvd->end_frame;
  header.max_msg = bvd->max_msg;
  header.keep_days = bvd->keep_days;
  header.sz_bvhdr = bvd->sz_bvhdr;
  return header;
}

void RewindPosition(AreaHandle* area) {
  Bvd* bvd = BvdOf(area);
  area->current_msg = 0;
  bvd->foNextMsg = bvd->foFirst;
  bvd->foPrevMsg = NULL_FRAME;
  bvd->foCurMsg = NULL_FRAME;
  bvd->position_stale = false;
}

}  // namespace brevel::native
