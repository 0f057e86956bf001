// Fuzz entry: a native area from arbitrary .bvd and .bvi bytes, read and
// changed through the library's public interface.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "fuzz_entries.h"
#include "fuzz_files.h"
#include "read_text.h"

namespace brevel::fuzz {
namespace {

// Bounds that keep one iteration cheap on a header that claims millions of
// messages or a chain that loops.
constexpr uint32_t kMaxMessages = 40;
constexpr uint32_t kTextPiece = 300;
constexpr int kMaxPieces = 40;

// Reads header, control information and text of an open message, the text
// in pieces as a program walking a long message does.
void ReadWholeMessage(const OperationTable* ops, MsgHandle* msg) {
  MessageHeader header;
  const uint32_t control_length = ops->GetControlLength(msg);
  const uint32_t text_length = ops->GetTextLength(msg);
  // The control length is the frame's clen as stored, which a damaged
  // frame may give as any value; the text length is worked out and never
  // the failure value for an open message.
  Require(text_length != 0xFFFFFFFF, "an open message has a text length");

  std::vector<uint8_t> control(std::min<uint32_t>(control_length, 4096) + 1, 0xEE);
  const uint32_t first =
      ops->ReadMessage(msg, &header, 0, 0, nullptr, static_cast<uint32_t>(control.size()),
                       control.data());
  if (first == 0xFFFFFFFF) return;
  Require(first == 0, "a read without a text buffer reads no text");
  Require(std::memchr(control.data(), 0, control.size()) != nullptr,
          "the control information read is a terminated string");
  Require((header.attributes & ATTR_UID_STORED) == 0, "callers never see the stored-UID bit");
  ReadTextInPieces(ops, msg, kTextPiece, kMaxPieces);
}

void ReadEveryMessage(AreaHandle* area) {
  const OperationTable* ops = area->ops;
  const uint32_t count = std::min(area->num_msg, kMaxMessages);
  for (uint32_t number = 1; number <= count; ++number) {
    MsgHandle* msg = ops->OpenMessage(area, MODE_READ, number);
    if (msg == nullptr) continue;
    ReadWholeMessage(ops, msg);
    Require(ops->CloseMessage(msg) == 0, "a message opened for reading closes");
    const uint32_t uid = ops->NumberToUid(area, number);
    if (uid != 0 && uid != 0xFFFFFFFF) {
      ops->UidToNumber(area, uid, LOOKUP_EXACT);
      ops->UidToNumber(area, uid, LOOKUP_NEXT_HIGHER);
      ops->UidToNumber(area, uid, LOOKUP_NEXT_LOWER);
    }
  }

  // The walk a reader does: message 1, then NEXT_MSG on.
  for (uint32_t step = 0; step < kMaxMessages; ++step) {
    MsgHandle* msg = ops->OpenMessage(area, MODE_READ, step == 0 ? 1 : NEXT_MSG);
    if (msg == nullptr) break;
    ReadWholeMessage(ops, msg);
    ops->CloseMessage(msg);
  }
  ops->GetHighWater(area);
  ops->GetNextUid(area);
}

// A kill and a new message inside one locked batch, on the iteration's own
// copy of the files.
void ChangeArea(AreaHandle* area) {
  const OperationTable* ops = area->ops;
  if (ops->LockArea(area) != 0) return;
  if (area->num_msg > 0) ops->KillMessage(area, 1);
  MsgHandle* msg = ops->OpenMessage(area, MODE_CREATE, 0);
  if (msg != nullptr) {
    MessageHeader header{};
    std::strcpy(header.from_name, "Fuzz");
    std::strcpy(header.to_name, "Sysop");
    std::strcpy(header.subject, "New");
    static const char kControl[] = "\x01MSGID: 1:2/3 4";
    static const uint8_t kText[] = "Hello.\r";
    ops->WriteMessage(msg, 0, &header, kText, sizeof kText - 1, sizeof kText - 1,
                      sizeof kControl, reinterpret_cast<const uint8_t*>(kControl));
    ops->CloseMessage(msg);
  }
  ops->SetHighWater(area, 1);
  ops->UnlockArea(area);
}

}  // namespace

void FuzzNativeArea(const uint8_t* data, size_t size) {
  WriteInputFiles(data, size, {"area.bvd", "area.bvi"}, 2);
  const ScratchDir& dir = ScratchDir::Get();

  const std::string name = dir.File("area");
  AreaHandle* area = OpenArea(name.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  if (area != nullptr) {
    ReadEveryMessage(area);
    ChangeArea(area);
    area->ops->CloseArea(area);
  }
  // Whatever a failed close left open.
  LibraryTerm();
}

}  // namespace brevel::fuzz
