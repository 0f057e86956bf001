#include "copy_message.h"

#include <cstdlib>

#include "native/bv_types.h"
#include "platform/env.h"

namespace brevel::bvconv {

namespace {

constexpr uint32_t kConvertedAttribute = 0x00010000u;
constexpr uint32_t kFailed = 0xFFFFFFFFu;

// The control information of a source message, in a buffer of the length
// the source reports.  The buffer starts zero-filled: a *.MSG source drops
// INTL, FMPT and TOPT from the string while the header is read, and the
// bytes behind the shortened string are still written to the destination.
struct ControlBuffer {
  uint32_t length = 0;
  uint8_t* bytes = nullptr;

  explicit ControlBuffer(uint32_t wanted) {
    if (wanted == 0 || wanted == kFailed) return;
    bytes = static_cast<uint8_t*>(calloc(wanted, 1));
    // Without memory the message goes without its control information.
    length = bytes != nullptr ? wanted : 0;
  }
  ~ControlBuffer() { free(bytes); }
  ControlBuffer(const ControlBuffer&) = delete;
  ControlBuffer& operator=(const ControlBuffer&) = delete;
};

// False as soon as a piece cannot be read whole from the source or written
// to the destination.
bool CopyText(MsgHandle* source, MsgHandle* target, uint8_t* text_buffer) {
  const OperationTable* from = source->area->ops;
  const OperationTable* to = target->area->ops;
  uint32_t offset = 0;
  while (offset < from->GetTextLength(source)) {
    const uint32_t got = from->ReadMessage(source, nullptr, offset, kTextPiece, text_buffer, 0, nullptr);
    if (got == kFailed || static_cast<int32_t>(got) < 0) return false;
    if (got == 0) break;
    if (to->WriteMessage(target, 1, nullptr, text_buffer, got, from->GetTextLength(source), 0, nullptr) != 0) {
      return false;
    }
    offset += got;
  }
  return true;
}

// What identifies the message just created in `to` for UidToNumber: its
// UID in a native area, its number in a *.MSG area (where the two are one).
uint32_t CreatedUid(AreaHandle* to, MsgHandle* target) {
  if ((to->area_type & AREA_TYPE_NATIVE) != 0) return native::AsNative(target)->msg_uid;
  return to->current_msg;
}

// Whether message `number` is there in `from`: a native area numbers its
// messages without gaps; a *.MSG area has the numbers of its files (each
// its own UID).
bool SourceHasMessage(AreaHandle* from, uint32_t number) {
  if ((from->area_type & AREA_TYPE_NATIVE) != 0) return number <= from->num_msg;
  return from->ops->UidToNumber(from, number, LOOKUP_EXACT) == number;
}

}  // namespace

void ReportFailure(FILE* out, uint32_t number, uint16_t error) {
  fprintf(out, "Error writing to output area; msg#%ld (%d).\n", static_cast<long>(static_cast<int32_t>(number)),
          static_cast<int>(static_cast<int16_t>(error)));
}

void TakeBack(AreaHandle* to, uint32_t uid) {
  const uint32_t at = to->ops->UidToNumber(to, uid, LOOKUP_EXACT);
  if (at != 0 && at != kFailed) to->ops->KillMessage(to, at);
}

namespace {

// Reports message `number` in the order of the source: the batch before
// it is written out first, so that its messages, when they do not reach
// the disk, are reported before this one.
void ReportInTurn(FILE* out, PendingCopies* pending, uint32_t number, uint16_t error) {
  if (pending != nullptr) pending->WriteOut();
  ReportFailure(out, number, error);
}

}  // namespace

CopyResult CopyMessage(AreaHandle* from, uint32_t number, AreaHandle* to, uint8_t* text_buffer, FILE* out,
                       PendingCopies* pending) {
  MsgHandle* source = from->ops->OpenMessage(from, MODE_READ, number);
  if (source == nullptr) {
    // A gap in the numbering is no message; one that is there and cannot
    // be read is not copied, and that is said.
    const uint16_t error = last_error;
    if (!SourceHasMessage(from, number)) return CopyResult::kNoSource;
    ReportInTurn(out, pending, number, error);
    return CopyResult::kFailed;
  }
  // About what the message takes in the destination's data file.
  const auto known = [](uint32_t length) { return length != kFailed ? uint64_t{length} : 0; };
  const uint64_t bytes = uint64_t{native::kFrameHeaderSize} + native::kMessageHeaderSize +
                         known(from->ops->GetControlLength(source)) + known(from->ops->GetTextLength(source));
  if (pending != nullptr) pending->BeforeCopy(bytes);
  MsgHandle* target = to->ops->OpenMessage(to, MODE_CREATE, 0);
  if (target == nullptr && platform::GetEnv()->LastError() == platform::Error::kNotRegular) {
    from->ops->CloseMessage(source);
    return CopyResult::kRefusedLink;
  }
  if (target == nullptr) {
    ReportInTurn(out, pending, number, last_error);
    from->ops->CloseMessage(source);
    return CopyResult::kFailed;
  }
  const uint32_t uid = CreatedUid(to, target);

  // The first failure's error code is the one reported.
  bool ok = true;
  uint16_t error = ERR_NONE;
  auto check = [&](bool step_ok) {
    if (ok && !step_ok) {
      ok = false;
      error = last_error != ERR_NONE ? last_error : ERR_WRITE;
    }
    return ok;
  };
  ControlBuffer control(from->ops->GetControlLength(source));
  MessageHeader header = {};
  if (check(from->ops->ReadMessage(source, &header, 0, 0, nullptr, control.length, control.bytes) != kFailed)) {
    header.attributes |= kConvertedAttribute;
    header.reply_to = 0;
    for (uint32_t& reply : header.replies) reply = 0;
    if (check(to->ops->WriteMessage(target, 0, &header, nullptr, 0, from->ops->GetTextLength(source),
                                    control.length, control.bytes) == 0)) {
      check(CopyText(source, target, text_buffer));
    }
  }
  // A message that cannot be closed stays open in the area (its handle
  // valid): it is tried once more, and otherwise the area's close ends it.
  if (to->ops->CloseMessage(target) != 0) {
    check(false);
    to->ops->CloseMessage(target);
  }
  from->ops->CloseMessage(source);
  if (ok) {
    if (pending != nullptr) pending->Add(number, uid, bytes);
    return CopyResult::kCopied;
  }
  // Taken back before the batch is written out: the message never reaches
  // the disk half made.
  TakeBack(to, uid);
  ReportInTurn(out, pending, number, error);
  return CopyResult::kFailed;
}

}  // namespace brevel::bvconv
