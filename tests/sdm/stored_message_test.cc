// The 190-byte stored header and its conversion to and from MessageHeader.
#include "sdm/stored_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/stored_message_fixture.h"

namespace brevel::sdm {
namespace {

// No byte value repeats among the 16-bit fields, so two swapped fields or a swapped byte order
// cannot pass unnoticed. Encoding the decoded header must then give back the whole image, which
// also covers the text fields not compared by name.
TEST(StoredHeader, DecodesTheFixedOffsetsAndEncodesThemBack) {
  testing::StoredMsg f;
  f.times_read = 0x0102;
  f.dest_node = 0x0304;
  f.orig_node = 0x0506;
  f.cost = 0x0708;
  f.orig_net = 0x090A;
  f.dest_net = 0x0B0C;
  f.written.date = 0x0D0E;
  f.written.time = 0x0F10;
  f.arrived.date = 0x1112;
  f.arrived.time = 0x1314;
  f.reply_to = 0x1516;
  f.attribute = 0x1718;
  f.next_reply = 0x191A;
  const std::vector<uint8_t> bytes = testing::EncodeStoredMsg(f);
  const StoredHeader h = DecodeStoredHeader(bytes.data());
  EXPECT_STREQ(h.from_name, "Joe Sender");
  EXPECT_STREQ(h.date_time, "07 Mar 94  13:05:22");
  EXPECT_EQ(h.times_read, 0x0102);
  EXPECT_EQ(h.dest_node, 0x0304);
  EXPECT_EQ(h.orig_node, 0x0506);
  EXPECT_EQ(h.cost, 0x0708);
  EXPECT_EQ(h.orig_net, 0x090A);
  EXPECT_EQ(h.dest_net, 0x0B0C);
  EXPECT_EQ(h.written_at.date, 0x0D0E);
  EXPECT_EQ(h.written_at.time, 0x0F10);
  EXPECT_EQ(h.arrived_at.date, 0x1112);
  EXPECT_EQ(h.arrived_at.time, 0x1314);
  EXPECT_EQ(h.reply_to, 0x1516);
  EXPECT_EQ(h.attribute, 0x1718);
  EXPECT_EQ(h.next_reply, 0x191A);
  uint8_t out[kStoredHeaderSize];
  EncodeStoredHeader(h, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + kStoredHeaderSize), bytes);
}

// With no NUL in the input, the last byte of each field has to give way to the terminator: 36
// bytes leave 35 characters, 72 leave 71 and 20 leave 19.
TEST(StoredHeader, UnterminatedTextFieldsAreCutAtTheirLastByte) {
  std::vector<uint8_t> bytes(kStoredHeaderSize, 'A');
  const StoredHeader h = DecodeStoredHeader(bytes.data());
  EXPECT_EQ(std::strlen(h.from_name), 35u);
  EXPECT_EQ(std::strlen(h.to_name), 35u);
  EXPECT_EQ(std::strlen(h.subject), 71u);
  EXPECT_EQ(std::strlen(h.date_time), 19u);
}

TEST(HeaderToStored, CutsFieldsAndFormsTheDateText) {
  MessageHeader h;
  std::memset(&h, 'x', sizeof h);  // no NULs anywhere in the text fields
  // An empty fts_date makes the conversion form the text from written_at.
  h.fts_date[0] = '\0';
  // Day in bits 0 to 4, month from bit 5, years since 1980 from bit 9: 1, 2 and 10 give 01 Feb 90.
  h.written_at = DosStamp{static_cast<uint16_t>(1 | (2 << 5) | (10 << 9)), 0};
  h.orig_addr = NetAddress{1, 2, 3, 0};
  const StoredHeader s = HeaderToStored(h);
  EXPECT_EQ(std::strlen(s.from_name), 35u);
  EXPECT_EQ(std::strlen(s.subject), 71u);
  EXPECT_STREQ(s.date_time, "01 Feb 90  00:00:00");
  EXPECT_EQ(s.times_read, 0);
  EXPECT_EQ(s.cost, 0);
  std::memset(h.fts_date, 'y', sizeof h.fts_date);  // unterminated: cut to 19
  // The origin point travels in times_read, 0 above and 0xFFFF here. The destination address still
  // holds the 'x' bytes of the memset, yet cost stays 0, so its point is not stored there.
  h.orig_addr.point = 0xFFFF;
  const StoredHeader t = HeaderToStored(h);
  EXPECT_EQ(std::string(t.date_time), std::string(19, 'y'));
  EXPECT_EQ(t.times_read, 0xFFFF);
  EXPECT_EQ(t.cost, 0);
}

// The bytes after a field's NUL in the caller's header (whatever its memory
// held) are not written: every field is NUL-padded to its end.
TEST(HeaderToStored, PadsTextFieldsWithNulsAfterTheirText) {
  MessageHeader h;
  std::memset(&h, 0xAA, sizeof h);
  std::strcpy(h.from_name, "Joe");
  std::strcpy(h.to_name, "All");
  std::strcpy(h.subject, "Hi");
  std::strcpy(h.fts_date, "07 Mar 94  13:05:22");
  uint8_t out[kStoredHeaderSize];
  EncodeStoredHeader(HeaderToStored(h), out);
  struct Field {
    size_t offset, size;
    std::string text;
  };
  for (const Field& f : {Field{0, 36, "Joe"}, Field{36, 36, "All"}, Field{72, 72, "Hi"},
                         Field{144, 20, "07 Mar 94  13:05:22"}}) {
    const std::vector<uint8_t> expected = [&] {
      std::vector<uint8_t> bytes(f.size, 0);
      std::memcpy(bytes.data(), f.text.data(), f.text.size());
      return bytes;
    }();
    EXPECT_EQ(std::vector<uint8_t>(out + f.offset, out + f.offset + f.size), expected) << f.text;
  }
}

TEST(StoredToHeader, TakesZonesFromTheDefaultAndStampsWhenPlausible) {
  StoredHeader s;
  std::strcpy(s.date_time, "01 Feb 90  00:00:00");
  // This is 5 June 2000, 02:17:40, chosen to differ from the date text. The written stamp must
  // come through as it is, while arrived_at, not assigned here, is expected to carry the 1 Feb
  // 1990 of the text.
  s.written_at = DosStamp{static_cast<uint16_t>(5 | (6 << 5) | (20 << 9)), 0x1234};
  s.orig_net = 250;
  s.orig_node = 1;
  s.dest_net = 104;
  s.dest_node = 2;
  s.next_reply = 3;
  s.attribute = 0xFFFF;
  const MessageHeader h = StoredToHeader(&s, 3);
  EXPECT_EQ(h.orig_addr.zone, 3);
  EXPECT_EQ(h.dest_addr.zone, 3);
  EXPECT_EQ(h.orig_addr.net, 250);
  EXPECT_EQ(h.dest_addr.node, 2);
  EXPECT_EQ(h.written_at.date, s.written_at.date);
  EXPECT_EQ(h.written_at.time, 0x1234);
  EXPECT_EQ(h.arrived_at.date, 1 | (2 << 5) | (10 << 9));
  // The 16-bit attribute must widen without sign extension.
  EXPECT_EQ(h.attributes, 0xFFFFu);
  EXPECT_EQ(h.replies[0], 3u);
  EXPECT_STREQ(h.fts_date, "01 Feb 90  00:00:00");
}

}  // namespace
}  // namespace brevel::sdm
