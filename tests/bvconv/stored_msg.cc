/*
 * Turns a message fixture into the bytes of a *.MSG file and back, and writes or reads those bytes
 * as whole files. Encoding and decoding use the same fixed offsets, so a field moved in one must
 * move in the other as well. A header cut short is reported by the decoder through a flag, and the
 * file reader turns that flag into an exception.
 */
#include "bvconv/stored_msg.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/coding.h"
#include "util/temp_dir.h"

namespace brevel::testing {

namespace {

// Copies at most width - 1 bytes, so the last byte of the field keeps the NUL that the buffer was
// filled with: a name of 40 bytes in a 36-byte field is cut to 35.
void PutText(std::string* out, size_t at, size_t width, const std::string& text) {
  for (size_t i = 0; i < text.size() && i + 1 < width; ++i) (*out)[at + i] = text[i];
}

// A field without a NUL comes back at its full width, because `find` then gives npos and `substr`
// takes everything.
std::string GetText(const std::string& in, size_t at, size_t width) {
  const std::string field = in.substr(at, width);
  return field.substr(0, field.find('\0'));
}

void Put16(std::string* out, size_t at, uint16_t v) {
  EncodeU16(reinterpret_cast<uint8_t*>(&(*out)[at]), v);
}

uint16_t Get16(const std::string& in, size_t at) {
  return DecodeU16(reinterpret_cast<const uint8_t*>(&in[at]));
}

}  // namespace

std::string EncodeStoredMsg(const StoredMsg& m) {
  std::string out(kStoredHeaderSize, '\0');
  PutText(&out, 0, 36, m.from);
  PutText(&out, 36, 36, m.to);
  PutText(&out, 72, 72, m.subject);
  PutText(&out, 144, 20, m.date_text);
  Put16(&out, 164, m.times_read);
  Put16(&out, 166, m.dest_node);
  Put16(&out, 168, m.orig_node);
  Put16(&out, 170, m.cost);
  Put16(&out, 172, m.orig_net);
  Put16(&out, 174, m.dest_net);
  Put16(&out, 176, m.written.date);
  Put16(&out, 178, m.written.time);
  Put16(&out, 180, m.arrived.date);
  Put16(&out, 182, m.arrived.time);
  Put16(&out, 184, m.reply_to);
  Put16(&out, 186, m.attribute);
  Put16(&out, 188, m.next_reply);
  return out + m.body;
}

StoredMsg DecodeStoredMsg(const std::string& in, bool* ok) {
  StoredMsg m;
  *ok = in.size() >= kStoredHeaderSize;
  // Returning here keeps the fixed-offset reads below inside the buffer; the caller gets a default
  // message.
  if (!*ok) return m;
  m.from = GetText(in, 0, 36);
  m.to = GetText(in, 36, 36);
  m.subject = GetText(in, 72, 72);
  m.date_text = GetText(in, 144, 20);
  m.times_read = Get16(in, 164);
  m.dest_node = Get16(in, 166);
  m.orig_node = Get16(in, 168);
  m.cost = Get16(in, 170);
  m.orig_net = Get16(in, 172);
  m.dest_net = Get16(in, 174);
  m.written = DosStamp{Get16(in, 176), Get16(in, 178)};
  m.arrived = DosStamp{Get16(in, 180), Get16(in, 182)};
  m.reply_to = Get16(in, 184);
  m.attribute = Get16(in, 186);
  m.next_reply = Get16(in, 188);
  m.body = in.substr(kStoredHeaderSize);
  return m;
}

void WriteStoredMsg(const std::string& path, const StoredMsg& msg) {
  const std::string bytes = EncodeStoredMsg(msg);
  WriteFileBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

StoredMsg ReadStoredMsg(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  bool ok = false;
  StoredMsg m = DecodeStoredMsg(std::string(bytes.begin(), bytes.end()), &ok);
  if (!ok) throw std::runtime_error("not a stored message: " + path);
  return m;
}

}  // namespace brevel::testing
