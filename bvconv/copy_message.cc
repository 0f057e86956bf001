#include "copy_message.h"

#include <cstdlib>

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

void CopyText(MsgHandle* source, MsgHandle* target, uint8_t* text_buffer) {
  const OperationTable* from = source->area->ops;
  const OperationTable* to = target->area->ops;
  uint32_t offset = 0;
  while (offset < from->GetTextLength(source)) {
    const uint32_t got = from->ReadMessage(source, nullptr, offset, kTextPiece, text_buffer, 0, nullptr);
    if (got == 0 || static_cast<int32_t>(got) < 0) break;
    to->WriteMessage(target, 1, nullptr, text_buffer, got, from->GetTextLength(source), 0, nullptr);
    offset += got;
  }
}

}  // namespace

void CopyMessage(AreaHandle* from, uint32_t number, AreaHandle* to, uint8_t* text_buffer,
                 FILE* out) {
  MsgHandle* source = from->ops->OpenMessage(from, MODE_READ, number);
  if (source == nullptr) return;  // a gap in the numbering, or a deleted message
  MsgHandle* target = to->ops->OpenMessage(to, MODE_CREATE, 0);
  if (target == nullptr) {
    fprintf(out, "Error writing to output area; msg#%ld (%d).\n",
            static_cast<long>(static_cast<int32_t>(number)), static_cast<int>(static_cast<int16_t>(last_error)));
    from->ops->CloseMessage(source);
    return;
  }

  ControlBuffer control(from->ops->GetControlLength(source));
  MessageHeader header = {};
  from->ops->ReadMessage(source, &header, 0, 0, nullptr, control.length, control.bytes);
  header.attributes |= kConvertedAttribute;
  header.reply_to = 0;
  for (uint32_t& reply : header.replies) reply = 0;
  to->ops->WriteMessage(target, 0, &header, nullptr, 0, from->ops->GetTextLength(source),
                        control.length, control.bytes);
  CopyText(source, target, text_buffer);

  to->ops->CloseMessage(target);
  from->ops->CloseMessage(source);
}

}  // namespace brevel::bvconv
