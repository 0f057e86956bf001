// Fuzz entry: an arbitrary stored message of a *.MSG area read through the
// library.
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

constexpr uint32_t kTextPiece = 200;
constexpr int kMaxPieces = 100;

void ReadStoredMessage(const OperationTable* ops, MsgHandle* msg) {
  const uint32_t control_length = ops->GetControlLength(msg);
  const uint32_t text_length = ops->GetTextLength(msg);
  if (control_length == 0xFFFFFFFF || text_length == 0xFFFFFFFF) return;

  MessageHeader header;
  std::vector<uint8_t> control(std::min<uint32_t>(control_length, 65536) + 1, 0xEE);
  if (ops->ReadMessage(msg, &header, 0, 0, nullptr, static_cast<uint32_t>(control.size()),
                       control.data()) == 0xFFFFFFFF) {
    return;
  }
  // A message without a body has no control information and leaves the
  // buffer as it was.
  Require(control_length == 0 || std::memchr(control.data(), 0, control.size()) != nullptr,
          "the control information read is a terminated string");
  for (const char* name : {header.from_name, header.to_name}) {
    Require(std::memchr(name, 0, 36) != nullptr, "a name read is a terminated string");
  }
  Require(std::memchr(header.subject, 0, sizeof header.subject) != nullptr,
          "the subject read is a terminated string");
  ReadTextInPieces(ops, msg, kTextPiece, kMaxPieces);
}

}  // namespace

void FuzzStoredMessage(const uint8_t* data, size_t size) {
  WriteInputFiles(data, size, {"2.msg", "1.msg"}, 1);
  const ScratchDir& dir = ScratchDir::Get();

  AreaHandle* area = OpenArea(dir.path().c_str(), OPEN_EXISTING, AREA_TYPE_MSG);
  if (area == nullptr) return;
  const OperationTable* ops = area->ops;
  for (uint32_t number : {2u, 1u}) {
    MsgHandle* msg = ops->OpenMessage(area, MODE_READ, number);
    if (msg == nullptr) continue;
    ReadStoredMessage(ops, msg);
    Require(ops->CloseMessage(msg) == 0, "a message opened for reading closes");
  }
  ops->UidToNumber(area, 2, LOOKUP_EXACT);
  ops->UidToNumber(area, 1, LOOKUP_NEXT_HIGHER);
  // Reads the mark from 1.MSG; a change makes the close rewrite it.
  const uint32_t mark = ops->GetHighWater(area);
  ops->SetHighWater(area, mark == 2 ? 1 : 2);
  Require(ops->CloseArea(area) == 0 || last_error != ERR_NONE, "a failing close says why");
}

}  // namespace brevel::fuzz
