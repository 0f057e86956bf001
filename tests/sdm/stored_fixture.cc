/*
 * Builds the byte image of a stored message for tests and reads single fields back out of such
 * bytes. StoredMessage fills a zeroed buffer through PutText and PutU16, while U16At and TextAt
 * undo those two steps. Text takes bytes 0 to 163, the 16-bit values take 164 to 189, and the body
 * starts at 190.
 */
#include "sdm/stored_fixture.h"

#include <algorithm>
#include <cstring>

namespace brevel::testing {
namespace {

void PutText(std::vector<uint8_t>* bytes, size_t offset, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size);
  // The buffer is already zero, so shorter text ends up NUL-padded. Text of `size` bytes or more
  // fills the field and leaves no terminator.
  std::memcpy(bytes->data() + offset, text.data(), n);
}

void PutU16(std::vector<uint8_t>* bytes, size_t offset, uint16_t value) {
  (*bytes)[offset] = static_cast<uint8_t>(value & 0xFF);
  (*bytes)[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

std::vector<uint8_t> StoredMessage(const StoredFields& f, const std::string& body) {
  // Sized whole at once: growing the vector behind the header trips a false
  // array-bounds warning of the optimiser.
  std::vector<uint8_t> bytes(190 + body.size(), 0);
  PutText(&bytes, 0, 36, f.from);
  PutText(&bytes, 36, 36, f.to);
  PutText(&bytes, 72, 72, f.subject);
  PutText(&bytes, 144, 20, f.date);
  PutU16(&bytes, 164, f.times_read);
  PutU16(&bytes, 166, f.dest_node);
  PutU16(&bytes, 168, f.orig_node);
  PutU16(&bytes, 170, f.cost);
  PutU16(&bytes, 172, f.orig_net);
  PutU16(&bytes, 174, f.dest_net);
  PutU16(&bytes, 176, f.written_date);
  PutU16(&bytes, 178, f.written_time);
  PutU16(&bytes, 180, f.arrived_date);
  PutU16(&bytes, 182, f.arrived_time);
  PutU16(&bytes, 184, f.reply_to);
  PutU16(&bytes, 186, f.attribute);
  PutU16(&bytes, 188, f.next_reply);
  std::copy(body.begin(), body.end(), bytes.begin() + 190);
  return bytes;
}

uint16_t U16At(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t size) {
  std::string text(reinterpret_cast<const char*>(bytes.data() + offset), size);
  // Without a NUL, find gives npos and substr returns the whole field.
  return text.substr(0, text.find('\0'));
}

void UseDefaultZone(uint16_t zone) {
  InitRecord init{};
  init.default_zone = zone;
  LibraryInit(&init);
}

}  // namespace brevel::testing
