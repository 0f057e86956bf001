/*
 * Converts between StoredMsg and the bytes of a *.MSG file. Encoding fills a zeroed buffer through
 * PutText and PutU16; decoding reads the same offsets back through TextAt and U16At. The two
 * offset lists must stay in step, since each is written out by hand.
 */
#include "util/stored_message_fixture.h"

#include <algorithm>
#include <stdexcept>

#include "core/coding.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

// Shorter text leaves the rest of the field as it was, which is zero in the buffer EncodeStoredMsg
// passes.
void PutText(std::vector<uint8_t>* bytes, size_t offset, size_t size, const std::string& text) {
  std::copy_n(text.begin(), std::min(text.size(), size), bytes->begin() + offset);
}

void PutU16(std::vector<uint8_t>* bytes, size_t offset, uint16_t value) {
  EncodeU16(bytes->data() + offset, value);
}

}  // namespace

std::vector<uint8_t> EncodeStoredMsg(const StoredMsg& m) {
  // Sized whole at once: growing the vector behind the header trips a false
  // array-bounds warning of the optimiser.
  std::vector<uint8_t> bytes(kStoredHeaderSize + m.body.size(), 0);
  // The text fields take 36 + 36 + 72 + 20 = 164 bytes and the thirteen 16-bit values 26 more,
  // which makes 190.
  PutText(&bytes, 0, 36, m.from);
  PutText(&bytes, 36, 36, m.to);
  PutText(&bytes, 72, 72, m.subject);
  PutText(&bytes, 144, 20, m.date_text);
  PutU16(&bytes, 164, m.times_read);
  // The nodes are stored destination first, but the nets below origin first.
  PutU16(&bytes, 166, m.dest_node);
  PutU16(&bytes, 168, m.orig_node);
  PutU16(&bytes, 170, m.cost);
  PutU16(&bytes, 172, m.orig_net);
  PutU16(&bytes, 174, m.dest_net);
  PutU16(&bytes, 176, m.written.date);
  PutU16(&bytes, 178, m.written.time);
  PutU16(&bytes, 180, m.arrived.date);
  PutU16(&bytes, 182, m.arrived.time);
  PutU16(&bytes, 184, m.reply_to);
  PutU16(&bytes, 186, m.attribute);
  PutU16(&bytes, 188, m.next_reply);
  std::copy(m.body.begin(), m.body.end(), bytes.begin() + kStoredHeaderSize);
  return bytes;
}

StoredMsg DecodeStoredMsg(const std::vector<uint8_t>& in, bool* ok) {
  StoredMsg m;
  *ok = in.size() >= kStoredHeaderSize;
  // This check must precede the reads, because TextAt does not check bounds itself.
  if (!*ok) return m;
  m.from = TextAt(in, 0, 36);
  m.to = TextAt(in, 36, 36);
  m.subject = TextAt(in, 72, 72);
  m.date_text = TextAt(in, 144, 20);
  m.times_read = U16At(in, 164);
  m.dest_node = U16At(in, 166);
  m.orig_node = U16At(in, 168);
  m.cost = U16At(in, 170);
  m.orig_net = U16At(in, 172);
  m.dest_net = U16At(in, 174);
  m.written = DosStamp{U16At(in, 176), U16At(in, 178)};
  m.arrived = DosStamp{U16At(in, 180), U16At(in, 182)};
  m.reply_to = U16At(in, 184);
  m.attribute = U16At(in, 186);
  m.next_reply = U16At(in, 188);
  m.body.assign(in.begin() + kStoredHeaderSize, in.end());
  return m;
}

void WriteStoredMsg(const std::string& path, const StoredMsg& msg) {
  WriteFileBytes(path, EncodeStoredMsg(msg));
}

StoredMsg ReadStoredMsg(const std::string& path) {
  bool ok = false;
  StoredMsg m = DecodeStoredMsg(ReadFileBytes(path), &ok);
  // A missing file also ends here, as ReadFileBytes returns no bytes for it.
  if (!ok) throw std::runtime_error("not a stored message: " + path);
  return m;
}

uint16_t U16At(const std::vector<uint8_t>& bytes, size_t offset) {
  // Bytes 0x22 0x01 give 0x0122, or 290. at() throws std::out_of_range when either byte lies past
  // the end.
  return static_cast<uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t size) {
  std::string text(reinterpret_cast<const char*>(bytes.data() + offset), size);
  // Without a NUL, find returns npos and substr keeps the full width, so a 36-character name
  // survives encoding and decoding.
  return text.substr(0, text.find('\0'));
}

}  // namespace brevel::testing
