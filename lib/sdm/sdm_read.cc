// Reading a stored message: header, control information and text.  The
// first read through a handle also loads the control information from the
// top of the body, through a private buffer when the caller's is small (the
// text then reaches the caller's buffer from there).
#include <cstring>

#include "core/control_info.h"
#include "core/library.h"
#include "platform/env.h"
#include "sdm/sdm_types.h"
#include "sdm/stored_message.h"

namespace brevel::sdm {
namespace {

using platform::GetEnv;
using platform::Whence;

// Control lines are looked for in at least this many bytes of the body.
constexpr uint32_t kControlProbeSize = 512;

bool ReadHeader(SdmMessage* msg, MessageHeader* header) {
  uint8_t bytes[kStoredHeaderSize];
  if (GetEnv()->Seek(msg->msg_file, 0, Whence::kSet) != 0 ||
      GetEnv()->Read(msg->msg_file, bytes, sizeof bytes) != static_cast<int64_t>(sizeof bytes)) {
    return false;
  }
  StoredHeader stored = DecodeStoredHeader(bytes);
  *header = StoredToHeader(&stored, DefaultZone());
  BlankControlChars(header->from_name);
  BlankControlChars(header->to_name);
  BlankControlChars(header->subject);
  return true;
}

// Splits the control lines off the `*count` bytes at the top of the body in
// `buffer`, keeps them in the handle and moves the text down over them.
void LoadControlFrom(SdmMessage* msg, uint8_t* buffer, uint32_t* count) {
  uint32_t remaining = *count;
  const uint8_t* start = nullptr;
  char* control = ControlFromText(buffer, &remaining, &start);
  if (control == nullptr) return;
  msg->control_info = control;
  msg->control_length = static_cast<uint32_t>(std::strlen(control)) + 1;
  msg->text_start = *count - remaining;
  std::memmove(buffer, start, remaining);
  *count = remaining;
}

}  // namespace

uint32_t ReadMessage(MsgHandle* handle, MessageHeader* header, uint32_t text_offset,
                     uint32_t text_bytes, uint8_t* text, uint32_t control_bytes, uint8_t* control) {
  if (!CheckMessage(handle)) return kAllOnes;
  SdmMessage* msg = AsSdm(handle);
  const bool text_wanted = text_bytes != 0 && text != nullptr;
  const bool control_wanted = control_bytes != 0 && control != nullptr;
  if (header != nullptr && !ReadHeader(msg, header)) {
    SetError(ERR_BAD_FILE);
    return kAllOnes;
  }
  const bool control_needed = msg->control_length == kAllOnes;
  uint8_t* buffer = text_wanted ? text : nullptr;
  uint32_t count = text_bytes;
  uint8_t* probe = nullptr;
  if (control_needed && (!text_wanted || text_bytes < kControlProbeSize)) {
    probe = static_cast<uint8_t*>(AllocateBlock(kControlProbeSize + 1));
    if (probe == nullptr) {
      SetError(ERR_NO_MEMORY);
      return kAllOnes;
    }
    buffer = probe;
    count = kControlProbeSize;
  }
  uint32_t delivered = 0;
  if (buffer != nullptr) {
    uint32_t read = 0;
    for (;;) {
      // Always positioned, also right after a header: a read at an offset
      // must not return the top of the body again.
      const int64_t position = static_cast<int64_t>(kStoredHeaderSize) + msg->text_start + text_offset;
      msg->text_pos = text_offset;
      const int64_t got = GetEnv()->Seek(msg->msg_file, position, Whence::kSet) == position
                              ? GetEnv()->Read(msg->msg_file, buffer, count)
                              : -1;
      if (got < 0) {
        ReleaseBlock(probe);
        SetError(ERR_BAD_FILE);
        return kAllOnes;
      }
      read = static_cast<uint32_t>(got);
      if (!control_needed || read == 0 || text_offset != 0) break;
      const bool filled = read == count;
      LoadControlFrom(msg, buffer, &read);
      // Control lines that fill the whole buffer may go on past it: the top
      // of the body is read again into a private buffer twice as large, so
      // that no control line is cut in two (its tail would become text).
      if (!filled || read != 0 || msg->control_info == nullptr || count > (1u << 30)) break;
      ReleaseControlBuffer(msg->control_info);
      msg->control_info = nullptr;
      msg->control_length = kAllOnes;
      msg->text_start = 0;
      count *= 2;
      ReleaseBlock(probe);
      probe = static_cast<uint8_t*>(AllocateBlock(count + 1));
      if (probe == nullptr) {
        SetError(ERR_NO_MEMORY);
        return kAllOnes;
      }
      buffer = probe;
    }
    if (buffer == probe && text_wanted) {
      // A small first read went through the private buffer to find the
      // control lines; the caller still gets the text it asked for, instead
      // of an empty answer that looks like the end of the text.
      const uint32_t n = read < text_bytes ? read : text_bytes;
      std::memcpy(text, probe, n);
      read = n;
    }
    if (text_wanted) {
      delivered = read;
      msg->text_pos += read;
    }
  }
  if (header != nullptr && msg->control_info != nullptr) {
    ApplyAddressKludges(msg->control_info, &header->orig_addr, &header->dest_addr);
    // The elements taken into the addresses are gone: the length reported
    // from now on is that of what a caller receives.
    msg->control_length = static_cast<uint32_t>(std::strlen(msg->control_info)) + 1;
  }
  if (control_wanted && msg->control_info != nullptr) {
    const uint32_t size = static_cast<uint32_t>(std::strlen(msg->control_info)) + 1;
    std::memcpy(control, msg->control_info, size < control_bytes ? size : control_bytes);
  }
  ReleaseBlock(probe);
  SetError(ERR_NONE);
  return delivered;
}

}  // namespace brevel::sdm
