// Reading messages of a native area: header, control information and text
// of the frame the handle was opened on.  Every length and position is
// 32-bit, so a text of any size the format allows reads back whole.
#include "native/bv_read.h"

#include "core/library.h"
#include "native/bv_msg.h"
#include "native/bv_types.h"
#include "platform/env.h"

namespace brevel::native {
namespace {

// Reads of one call follow each other; the data file is sought only when
// the next transfer does not start where the last one ended.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  bool Read(int64_t offset, void* buffer, uint32_t count) {
    platform::Env* env = platform::GetEnv();
    if (offset != position_) {
      if (env->Seek(fd_, offset, platform::Whence::kSet) != offset) {
        position_ = -1;
        SetError(ERR_BAD_FILE);
        return false;
      }
      position_ = offset;
    }
    const int64_t got = env->Read(fd_, buffer, count);
    if (got != static_cast<int64_t>(count)) {
      position_ = -1;
      SetError(ERR_BAD_FILE);
      return false;
    }
    position_ += got;
    return true;
  }

 private:
  int fd_;
  int64_t position_ = -1;  // none recorded
};

// Bytes of text in a message frame; a damaged frame whose lengths leave no
// room for the text has none.
uint32_t TextLength(const FrameHeader& frame) {
  const int64_t length = static_cast<int64_t>(frame.msg_length) - kMessageHeaderSize - frame.clen;
  return length > 0 ? static_cast<uint32_t>(length) : 0;
}

}  // namespace

uint32_t ReadMessage(MsgHandle* handle, MessageHeader* header, uint32_t text_offset,
                     uint32_t text_bytes, uint8_t* text, uint32_t control_bytes,
                     uint8_t* control) {
  if (!CheckReadable(handle)) return 0xFFFFFFFFu;
  NativeMsg* msg = AsNative(handle);
  const Bvd* bvd = BvdOf(handle->area);
  if (text_bytes == 0) text = nullptr;
  if (control_bytes == 0) control = nullptr;

  const FrameHeader& frame = msg->read_frame;
  const int64_t header_at = static_cast<int64_t>(msg->foRead) + bvd->sz_bvhdr;
  const int64_t control_at = header_at + kMessageHeaderSize;
  const int64_t text_at = control_at + frame.clen;
  FrameReader reader(bvd->data_fd);

  if (header != nullptr) {
    uint8_t buffer[kMessageHeaderSize];
    if (!reader.Read(header_at, buffer, sizeof buffer)) return 0xFFFFFFFFu;
    *header = DecodeMessageHeader(buffer);
    // The stored UID is the library's business; callers never see it.
    if ((header->attributes & ATTR_UID_STORED) != 0) {
      msg->msg_uid = header->stored_uid;
      header->attributes &= ~static_cast<uint32_t>(ATTR_UID_STORED);
      header->stored_uid = 0;
    }
  }

  if (control != nullptr) {
    const uint32_t count = control_bytes < frame.clen ? control_bytes : frame.clen;
    if (count > 0 && !reader.Read(control_at, control, count)) {
      control[0] = 0;
      return 0xFFFFFFFFu;
    }
    // At most count - 1 bytes and a NUL, whatever the file holds.
    control[count > 0 ? count - 1 : 0] = 0;
  }

  if (text == nullptr) return 0;
  const uint32_t length = TextLength(frame);
  msg->text_pos = text_offset < length ? text_offset : length;
  const uint32_t left = length - msg->text_pos;
  const uint32_t count = text_bytes < left ? text_bytes : left;
  if (count > 0 && !reader.Read(text_at + msg->text_pos, text, count)) return 0xFFFFFFFFu;
  msg->text_pos += count;
  return count;
}

int SetTextPosition(MsgHandle* handle, uint32_t position) {
  if (!CheckReadable(handle)) return -1;
  AsNative(handle)->text_pos = position;
  return 0;
}

uint32_t GetTextPosition(MsgHandle* handle) {
  if (!CheckReadable(handle)) return 0xFFFFFFFFu;
  return AsNative(handle)->text_pos;
}

uint32_t GetTextLength(MsgHandle* handle) {
  if (!CheckReadable(handle)) return 0xFFFFFFFFu;
  return TextLength(AsNative(handle)->read_frame);
}

uint32_t GetControlLength(MsgHandle* handle) {
  if (!CheckReadable(handle)) return 0xFFFFFFFFu;
  return AsNative(handle)->read_frame.clen;
}

}  // namespace brevel::native
