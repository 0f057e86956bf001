/*
 * Builds messages whose text can be checked on its own, writes them through an area's operation
 * table and turns stored fields back into the same model. SealedText lays the text out and
 * IsWholeModelText takes it apart from the end, so separator, tag and checksum width must change
 * in both together. Writing and rewriting share one path of open, write and close, and the
 * last_error of a failed write outlives the close.
 */
#include "reliability/model_message.h"

#include <cstdio>
#include <cstring>

#include "util/area_builder.h"

namespace brevel::testing {
namespace {

constexpr char kSumTag[] = " sum=";

uint32_t Checksum(const std::string& bytes) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string SubjectOf(int writer, uint32_t seq) {
  return std::string("w").append(std::to_string(writer)) + " #" + std::to_string(seq);
}

// The text is "<subject>: <payload> sum=XXXXXXXX\0"; the checksum covers
// everything before " sum=".
std::string SealedText(const std::string& subject, const std::string& payload) {
  const std::string body = subject + ": " + payload;
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", Checksum(body));
  // The NUL is added by count, since appending the literal "\0" would add nothing.
  return body + kSumTag + sum + std::string(1, '\0');
}

std::string Payload(uint32_t seq, size_t size, char fill) {
  std::string payload;
  for (size_t i = 0; i < size; ++i) {
    // Letters rotate with seq, so with fill 'a' and seq 3 the payload starts "def"; offsets 60,
    // 121 and so on hold a carriage return.
    payload.push_back(i % 61 == 60 ? '\r' : static_cast<char>(fill + (seq + i) % 26));
  }
  return payload;
}

// Closing may overwrite last_error, so the value from before it is put back unless the close is
// itself the first failure.
int CloseAfter(AreaHandle* area, MsgHandle* msg, int result) {
  const uint16_t reason = last_error;
  if (area->ops->CloseMessage(msg) != 0 && result == 0) return -1;
  last_error = reason;
  return result;
}

}  // namespace

ModelMessage MakeModelMessage(int writer, uint32_t seq, size_t text_size, bool with_control) {
  ModelMessage m;
  m.from = std::string("Writer ").append(std::to_string(writer));
  m.to = "All";
  m.subject = SubjectOf(writer, seq);
  if (with_control) m.control = "\x01MSGID: 1:2/3 " + std::to_string(seq) + "\x01PID: test";
  m.text = SealedText(m.subject, Payload(seq, text_size, 'a'));
  // Twelve months of 25 days make 300 numbers a year, so the day is valid in every month: seq 325
  // gives year 1991, month 2, day 1.
  m.written = MakeStamp(1990 + static_cast<int>(seq / 300) % 100, 1 + seq / 25 % 12, 1 + seq % 25,
                        writer % 24, 0, 0);
  return m;
}

ModelMessage WithNewText(const ModelMessage& message, char fill) {
  ModelMessage m = message;
  // Sealing an empty payload measures the fixed part: 22 bytes for "w2 #17", so a text of 122
  // bytes gets 100 fill characters.
  const size_t overhead = SealedText(m.subject, "").size();
  const size_t size = message.text.size() > overhead ? message.text.size() - overhead : 0;
  m.text = SealedText(m.subject, std::string(size, fill));
  return m;
}

bool IsWholeModelText(const std::string& subject, const std::string& text) {
  if (text.empty() || text.back() != '\0') return false;
  const std::string prefix = subject + ": ";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t tag = text.rfind(kSumTag);
  // Exactly eight digits and the NUL must follow the last tag, so a cut or lengthened tail fails
  // before the checksum is computed.
  if (tag == std::string::npos || text.size() != tag + std::strlen(kSumTag) + 8 + 1) return false;
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", Checksum(text.substr(0, tag)));
  return text.compare(tag + std::strlen(kSumTag), 8, sum) == 0;
}

MessageHeader ModelHeader(const ModelMessage& message) {
  return MakeHeader(message.from, message.to, message.subject, message.written);
}

namespace {

// The arguments of a whole-message WriteMessage.
struct WriteArguments {
  MessageHeader header;
  const uint8_t* text;
  uint32_t total;
  const uint8_t* control;
  uint32_t control_length;
};

// The pointers borrow from `message`, which must stay alive and unchanged until the writes are
// done.
WriteArguments ArgumentsOf(const ModelMessage& message) {
  WriteArguments a;
  a.header = ModelHeader(message);
  a.text = reinterpret_cast<const uint8_t*>(message.text.data());
  a.total = static_cast<uint32_t>(message.text.size());
  a.control = reinterpret_cast<const uint8_t*>(message.control.c_str());
  // The length counts the NUL that c_str() supplies, but no control at all is passed as 0, not 1.
  a.control_length = message.control.empty() ? 0 : static_cast<uint32_t>(message.control.size() + 1);
  return a;
}

// Opens message `number` in `mode`, writes the message in one call (or,
// with `piece`, the header first and the text in pieces) and closes it.
int WriteThrough(AreaHandle* area, uint16_t mode, uint32_t number, const ModelMessage& message, size_t piece) {
  MsgHandle* msg = area->ops->OpenMessage(area, mode, number);
  if (msg == nullptr) return -1;
  WriteArguments a = ArgumentsOf(message);
  if (piece == 0 || piece >= a.total) {
    return CloseAfter(area, msg,
                      area->ops->WriteMessage(msg, 0, &a.header, a.text, a.total, a.total, a.control_length, a.control));
  }
  // The first call fixes the frame and writes the header; the text follows
  // in pieces with the append flag.
  if (area->ops->WriteMessage(msg, 0, &a.header, nullptr, 0, a.total, a.control_length, a.control) != 0) {
    return CloseAfter(area, msg, -1);
  }
  // Here piece is below total, so it fits 32 bits; 250 bytes in pieces of 100 go out as 100, 100
  // and 50.
  for (uint32_t at = 0; at < a.total; at += static_cast<uint32_t>(piece)) {
    const uint32_t n = static_cast<uint32_t>(a.total - at < piece ? a.total - at : piece);
    if (area->ops->WriteMessage(msg, 1, nullptr, a.text + at, n, a.total, 0, nullptr) != 0) {
      return CloseAfter(area, msg, -1);
    }
  }
  return CloseAfter(area, msg, 0);
}

}  // namespace

int WriteModelMessage(AreaHandle* area, uint32_t number, const ModelMessage& message, size_t piece) {
  return WriteThrough(area, MODE_CREATE, number, message, piece);
}

int RewriteModelMessage(AreaHandle* area, uint32_t number, const ModelMessage& message) {
  return WriteThrough(area, MODE_REWRITE, number, message, 0);
}

ModelMessage FromStored(const MessageHeader& header, const std::string& control, const std::string& text) {
  ModelMessage m;
  // strnlen stops at the array's end, so a name that fills its field without a NUL is still read
  // within bounds.
  m.from = std::string(header.from_name, strnlen(header.from_name, sizeof header.from_name));
  m.to = std::string(header.to_name, strnlen(header.to_name, sizeof header.to_name));
  m.subject = std::string(header.subject, strnlen(header.subject, sizeof header.subject));
  m.control = control;
  m.text = text;
  m.written = header.written_at;
  return m;
}

}  // namespace brevel::testing
