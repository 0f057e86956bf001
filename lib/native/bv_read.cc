// Reading messages of a native area: header, control information and text
// of the frame the handle was opened on.  Every length and position is
// 32-bit, so a text of any size the format allows reads back whole.
#include "native/bv_read.h"

#include <cstring>

#include "native/bv_data.h"

#include "core/library.h"
#include "native/bv_msg.h"
#include "native/bv_types.h"
#include "platform/env.h"

namespace brevel::native {
namespace {

// The transfers of one read call: pieces that follow each other in the file
// (header, control information, the start of the text) are read in one
// transfer when together they fit the gathering room; the others each on
// their own.
class FrameReader {
 public:
  explicit FrameReader(AreaHandle* area) : area_(area) {}

  // The piece's place in the order of reading; an empty piece is not read.
  int Add(int64_t offset, void* buffer, uint32_t count) {
    if (count == 0) return -1;
    pieces_[count_] = Piece{offset, static_cast<uint8_t*>(buffer), count};
    return count_++;
  }

  // Reads the pieces in order up to the first that cannot be read whole
  // (ERR_BAD_FILE).  The number of pieces read.
  int Run() {
    int first = 0;
    while (first < count_) {
      int last = first;
      uint64_t span = pieces_[first].count;
      while (last + 1 < count_ && pieces_[last + 1].offset == pieces_[last].offset + pieces_[last].count &&
             span + pieces_[last + 1].count <= sizeof gathered_) {
        span += pieces_[++last].count;
      }
      const int done = Transfer(first, last, static_cast<uint32_t>(span));
      if (done <= last) return done;
      first = last + 1;
    }
    return count_;
  }

 private:
  struct Piece {
    int64_t offset;
    uint8_t* buffer;
    uint32_t count;
  };

  // Reads pieces first..last (one transfer when more than one); the index
  // of the first piece not read, last + 1 when all were.
  int Transfer(int first, int last, uint32_t span) {
    if (first == last) {
      const Piece& piece = pieces_[first];
      if (ReadDataWindowed(area_, piece.offset, piece.buffer, piece.count) == static_cast<int64_t>(piece.count)) {
        return last + 1;
      }
      SetError(ERR_BAD_FILE);
      return first;
    }
    const int64_t got = ReadDataWindowed(area_, pieces_[first].offset, gathered_, span);
    uint32_t at = 0;
    for (int i = first; i <= last; ++i) {
      const Piece& piece = pieces_[i];
      if (got < static_cast<int64_t>(at + piece.count)) {
        SetError(ERR_BAD_FILE);
        return i;
      }
      std::memcpy(piece.buffer, gathered_ + at, piece.count);
      at += piece.count;
    }
    return last + 1;
  }

  AreaHandle* area_;
  Piece pieces_[3];
  int count_ = 0;
  uint8_t gathered_[4096];
};

// Whether a message header read from the handle's frame is the handle's
// message.  Readers take no lock: another program may have killed or
// purged the message since the open and stored another one in its frame,
// whose bytes a read then gets.  Where the header carries the UID, it
// must be the handle's.
bool HeaderIsTheMessages(const MessageHeader& header, const NativeMsg* msg) {
  return msg->msg_uid == 0 || (header.attributes & ATTR_UID_STORED) == 0 || header.stored_uid == msg->msg_uid;
}

// The same for a read that did not take the header: it is read again
// after the other parts.
bool FrameStillHoldsMessage(AreaHandle* area, const NativeMsg* msg) {
  if (msg->msg_uid == 0) return true;
  uint8_t bytes[kMessageHeaderSize];
  const int64_t at = int64_t{msg->foRead} + BvdOf(area)->sz_bvhdr;
  return ReadDataWindowed(area, at, bytes, sizeof bytes) == static_cast<int64_t>(sizeof bytes) &&
         HeaderIsTheMessages(DecodeMessageHeader(bytes), msg);
}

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
  FrameReader reader(handle->area);

  uint8_t header_bytes[kMessageHeaderSize];
  const int header_piece = header == nullptr ? -1 : reader.Add(header_at, header_bytes, sizeof header_bytes);
  const uint32_t control_count = control == nullptr ? 0 : (control_bytes < frame.clen ? control_bytes : frame.clen);
  const int control_piece = reader.Add(control_at, control, control_count);
  const uint32_t length = TextLength(frame);
  const uint32_t text_pos = text_offset < length ? text_offset : length;
  const uint32_t left = length - text_pos;
  const uint32_t text_count = text == nullptr ? 0 : (text_bytes < left ? text_bytes : left);
  const int text_piece = reader.Add(text_at + text_pos, text, text_count);

  // Each part counts once the parts before it were read: a failure stops
  // there and leaves what comes after as the caller gave it.
  const int read = reader.Run();
  MessageHeader decoded{};
  if (header != nullptr && read > header_piece) decoded = DecodeMessageHeader(header_bytes);
  const bool ours = header != nullptr && read > header_piece ? HeaderIsTheMessages(decoded, msg)
                                                             : read <= 0 || FrameStillHoldsMessage(handle->area, msg);
  if (!ours) {
    // Another message's bytes: none of them counts.
    if (control != nullptr) control[0] = 0;
    SetError(ERR_DELETED);
    return 0xFFFFFFFFu;
  }
  if (header != nullptr) {
    if (read <= header_piece) return 0xFFFFFFFFu;
    *header = decoded;
    // The stored UID is the library's business; callers never see it.
    if ((header->attributes & ATTR_UID_STORED) != 0) {
      // A UID the handle has from the index stays: the frame may hold
      // another message by now.
      if (msg->msg_uid == 0) msg->msg_uid = header->stored_uid;
      header->attributes &= ~static_cast<uint32_t>(ATTR_UID_STORED);
      header->stored_uid = 0;
    }
  }
  if (control != nullptr) {
    if (read <= control_piece) {
      control[0] = 0;
      return 0xFFFFFFFFu;
    }
    // At most count - 1 bytes and a NUL, whatever the file holds.
    control[control_count > 0 ? control_count - 1 : 0] = 0;
  }
  if (text == nullptr) return 0;
  msg->text_pos = text_pos;
  if (read <= text_piece) return 0xFFFFFFFFu;
  msg->text_pos += text_count;
  return text_count;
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
