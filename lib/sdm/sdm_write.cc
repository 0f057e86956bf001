// Writing a stored message: the 190-byte header, the zone and point
// kludge lines generated from it, the control lines and the text.  The
// file is never shortened.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/control_info.h"
#include "core/library.h"
#include "platform/env.h"
#include "sdm/sdm_types.h"
#include "sdm/stored_message.h"

namespace brevel::sdm {
namespace {

using platform::GetEnv;
using platform::Whence;

bool WriteAll(int file, const void* bytes, size_t count) {
  return GetEnv()->Write(file, bytes, count) == static_cast<int64_t>(count);
}

bool SeekTo(int file, int64_t position) { return GetEnv()->Seek(file, position, Whence::kSet) == position; }

// Writes the INTL, FMPT and TOPT lines that carry what the stored header
// cannot: zones other than the default and points.  The bytes written, or
// -1 on a short write.
int64_t WriteZonePointKludges(int file, const MessageHeader& header) {
  const uint16_t zone = DefaultZone();
  const NetAddress& orig = header.orig_addr;
  const NetAddress& dest = header.dest_addr;
  int64_t total = 0;
  char line[120];
  auto put = [&](int length) {
    if (!WriteAll(file, line, static_cast<size_t>(length))) return false;
    total += length;
    return true;
  };
  if (dest.zone != zone || orig.zone != zone) {
    const int length = std::snprintf(line, sizeof line, "\x01INTL %u:%u/%u %u:%u/%u\r", dest.zone,
                                     dest.net, dest.node, orig.zone, orig.net, orig.node);
    if (!put(length)) return -1;
  }
  if (orig.point != 0 && !put(std::snprintf(line, sizeof line, "\x01" "FMPT %u\r", orig.point))) return -1;
  if (dest.point != 0 && !put(std::snprintf(line, sizeof line, "\x01TOPT %u\r", dest.point))) return -1;
  return total;
}

// Writes control information as kludge lines.  A conversion that fails for
// lack of memory writes nothing and is no error.
bool WriteControlLines(int file, const uint8_t* control, uint32_t control_length) {
  // The control information is read up to its NUL, never past the length
  // the caller gave.
  const char* text = reinterpret_cast<const char*>(control);
  const std::string terminated(text, strnlen(text, control_length));
  char* kludges = ControlToKludgeText(terminated.c_str());
  if (kludges == nullptr) return true;
  const bool written = WriteAll(file, kludges, std::strlen(kludges));
  ReleaseControlBuffer(kludges);
  return written;
}

int WriteFailed() {
  SetError(ERR_WRITE);
  return -1;
}

}  // namespace

int WriteMessage(MsgHandle* handle, int append, MessageHeader* header, const uint8_t* text,
                 uint32_t text_length, uint32_t /*total_text_length*/, uint32_t control_length,
                 const uint8_t* control) {
  const bool control_given = control_length != 0 && control != nullptr;
  if (!CheckMessage(handle)) return -1;
  SdmMessage* msg = AsSdm(handle);
  const int file = msg->msg_file;
  if (!SeekTo(file, 0)) return WriteFailed();
  if (header != nullptr) {
    uint8_t bytes[kStoredHeaderSize];
    EncodeStoredHeader(HeaderToStored(*header), bytes);
    if (!WriteAll(file, bytes, sizeof bytes)) return WriteFailed();
    // The generated lines go in only while no control information was
    // loaded through this handle and none were written yet.
    const bool control_loaded = msg->control_length != 0 && msg->control_length != kAllOnes;
    if (!append && !control_loaded && msg->kludge_length == 0) {
      const int64_t written = WriteZonePointKludges(file, *header);
      if (written < 0) return WriteFailed();
      msg->kludge_length = static_cast<uint32_t>(written);
    }
  } else if (!append || control_given) {
    if (!SeekTo(file, static_cast<int64_t>(kStoredHeaderSize) + msg->kludge_length)) return WriteFailed();
  }
  if (control_given && !WriteControlLines(file, control, control_length)) return WriteFailed();
  if (append && GetEnv()->Seek(file, 0, Whence::kEnd) < 0) return WriteFailed();
  if (text != nullptr && !WriteAll(file, text, text_length)) return WriteFailed();
  SetError(ERR_NONE);
  return 0;
}

}  // namespace brevel::sdm
