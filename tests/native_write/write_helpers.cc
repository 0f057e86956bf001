/*
 * Carries whole messages through the operations in `area->ops`, so a test can write a TestMessage
 * and read it back to compare. MakeMessage builds one, WriteWhole sends it and ReadWhole collects
 * it again. Once a message is open, both reach the close even after an error, and a failing close
 * makes the result a failure.
 */
#include "native_write/write_helpers.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/area_builder.h"

namespace brevel::testing {

TestMessage MakeMessage(const std::string& to, const std::string& subject, const std::string& text,
                        const std::string& control) {
  TestMessage m;
  m.header = MakeHeader("Writer", to, subject);
  m.text = text;
  m.control = control;
  return m;
}

int WriteWhole(AreaHandle* area, uint32_t number, const TestMessage& message, size_t piece) {
  MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, number);
  if (msg == nullptr) return -1;
  MessageHeader header = message.header;
  const auto* text = reinterpret_cast<const uint8_t*>(message.text.data());
  const uint32_t total = static_cast<uint32_t>(message.text.size());
  // Counts the closing NUL that c_str() supplies: "abc" gives 4, while empty control information
  // gives 0, not 1.
  const uint32_t clen = message.control.empty() ? 0 : static_cast<uint32_t>(message.control.size() + 1);
  const auto* control = reinterpret_cast<const uint8_t*>(message.control.c_str());
  int result = area->ops->WriteMessage(msg, 0, &header, nullptr, 0, total, clen, control);
  // `piece` must not be 0, or `at` would never advance. Ten bytes in pieces of 4 go out as 4, 4
  // and 2.
  for (size_t at = 0; result == 0 && at < message.text.size(); at += piece) {
    const size_t n = std::min(piece, message.text.size() - at);
    result = area->ops->WriteMessage(msg, 1, nullptr, text + at, static_cast<uint32_t>(n), total, 0, nullptr);
  }
  if (area->ops->CloseMessage(msg) != 0) result = -1;
  return result;
}

bool ReadWhole(AreaHandle* area, uint32_t number, TestMessage* out, size_t piece) {
  MsgHandle* msg = area->ops->OpenMessage(area, MODE_READ, number);
  if (msg == nullptr) return false;
  const uint32_t clen = area->ops->GetControlLength(msg);
  const uint32_t length = area->ops->GetTextLength(msg);
  // The extra zero byte ends the string below even when `clen` is 0.
  std::vector<uint8_t> control(clen + 1, 0);
  bool ok = area->ops->ReadMessage(msg, &out->header, 0, 0, nullptr, clen, control.data()) == 0;
  out->control = reinterpret_cast<const char*>(control.data());
  out->text.clear();
  std::vector<uint8_t> buffer(piece);
  while (ok && out->text.size() < length) {
    const uint32_t got = area->ops->ReadMessage(msg, nullptr, static_cast<uint32_t>(out->text.size()),
                                                static_cast<uint32_t>(piece), buffer.data(), 0, nullptr);
    // Getting 0 bytes before `length` is reached counts as failure; otherwise the loop would never
    // end.
    if (got == 0xFFFFFFFFu || got == 0) ok = false;
    else out->text.append(reinterpret_cast<const char*>(buffer.data()), got);
  }
  if (area->ops->CloseMessage(msg) != 0) ok = false;
  return ok;
}

std::string Subject(const MessageHeader& header) {
  // The bound matters for a subject that fills its field without a NUL.
  return std::string(header.subject, strnlen(header.subject, sizeof header.subject));
}

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* value = std::getenv(name);
  // Text that is not a number gives 0, not `fallback`.
  return value != nullptr && *value != '\0' ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) : fallback;
}

}  // namespace brevel::testing
