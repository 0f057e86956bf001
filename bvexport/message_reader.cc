#include "message_reader.h"

#include <cstring>
#include <memory>

namespace brevel::bvexport {

namespace {

// The text moves in pieces of this size: one transfer of the library
// moves at most 65535 bytes.
constexpr uint32_t kTextPiece = 32768;

ReadOutcome OutcomeOfError() {
  switch (last_error) {
    case ERR_SHARING:
      return ReadOutcome::kBusy;
    case ERR_DELETED:
    case ERR_NOT_FOUND:
      return ReadOutcome::kGone;
    default:
      return ReadOutcome::kFailed;
  }
}

// Closes the message however the read ends; the error of a failed read
// is kept.
struct OpenMessage {
  MsgHandle* msg;
  ~OpenMessage() {
    if (msg == nullptr) return;
    const uint16_t error = last_error;
    msg->area->ops->CloseMessage(msg);
    last_error = error;
  }
};

}  // namespace

std::vector<std::string> SplitControl(const std::string& control) {
  std::vector<std::string> elements;
  size_t at = control.find('\x01');
  while (at != std::string::npos) {
    const size_t next = control.find('\x01', at + 1);
    const size_t end = next == std::string::npos ? control.size() : next;
    if (end > at + 1) elements.push_back(control.substr(at + 1, end - at - 1));
    at = next;
  }
  return elements;
}

ReadOutcome ReadStoredMessage(AreaHandle* area, uint32_t number, uint32_t uid, StoredMessage* message) {
  const OperationTable* ops = area->ops;
  OpenMessage open{ops->OpenMessage(area, MODE_READ, number)};
  if (open.msg == nullptr) return OutcomeOfError();
  message->number = number;
  // The UID of the message opened, not of what the index says of the
  // number now: the two differ once another program has renumbered.
  message->uid = GetMessageUid(open.msg);
  if (uid != 0 && message->uid != uid) return ReadOutcome::kMoved;

  // Asking for the length first makes a *.MSG message load its control
  // lines, so that the header read below folds INTL, FMPT and TOPT into
  // the addresses.
  const uint32_t control_length = ops->GetControlLength(open.msg);
  if (control_length == kFailed) return OutcomeOfError();
  std::unique_ptr<uint8_t[]> control(new uint8_t[control_length + 1]());
  message->header = MessageHeader{};
  if (ops->ReadMessage(open.msg, &message->header, 0, 0, nullptr, control_length,
                       control_length > 0 ? control.get() : nullptr) == kFailed) {
    return OutcomeOfError();
  }
  message->kludges = SplitControl(reinterpret_cast<const char*>(control.get()));

  const uint32_t text_length = ops->GetTextLength(open.msg);
  if (text_length == kFailed) return OutcomeOfError();
  message->text.clear();
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kTextPiece]);
  uint32_t offset = 0;
  while (offset < text_length) {
    const uint32_t got = ops->ReadMessage(open.msg, nullptr, offset, kTextPiece, piece.get(), 0, nullptr);
    if (got == kFailed) return OutcomeOfError();
    if (got == 0) break;
    message->text.append(reinterpret_cast<const char*>(piece.get()), got);
    offset += got;
  }
  return ReadOutcome::kRead;
}

}  // namespace brevel::bvexport
