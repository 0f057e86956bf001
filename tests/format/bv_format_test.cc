/*
 * Pins down the stored form of a message area: the name hash used for the index, and the offsets
 * and byte order of its records. The layout tests fill a struct, encode it and look at single
 * bytes, where numbers stand low byte first; the round trip goes the other way, from raw bytes to
 * structs and back. The hash tests tie NameHash, IndexHash and StoredIndexHash together, so that a
 * hash taken from stored bytes equals the one from the decoded header. The last test holds the
 * comparison of base headers to their encoded bytes.
 */
#include "native/bv_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace brevel::native {
namespace {

// The hash shifts left by 4 bits and adds the next character in lower case. For "abc": 0x61, then
// 0x610 + 0x62 = 0x672, then 0x6720 + 0x63 = 0x6783. "ABC" must give the same.
TEST(NameHashTest, KnownValuesAndCaseFolding) {
  struct Case {
    const char* name;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 0x61},
      {"abc", 0x00006783},
      {"ABC", 0x00006783},
      {"aBc", 0x00006783},
  };
  for (const auto& c : cases) EXPECT_EQ(NameHash(c.name), c.hash) << c.name;
}

TEST(NameHashTest, HighBytesWidenAsSigned) {
  // 0x80 widened as signed is 0xFFFFFF80: "\x80" alone hashes to that, cut
  // to 31 bits, after the top-nibble fold.
  uint32_t h = 0xFFFFFF80u;
  // The top nibble F comes down as 0xF0, so 0xFFFFFF80 becomes 0xFFFFFFF0, and without bit 31
  // 0x7FFFFFF0.
  h |= (h & 0xF0000000u) >> 24;
  EXPECT_EQ(NameHash("\x80"), h & 0x7FFFFFFFu);
  EXPECT_EQ(NameHash("\x80"), 0x7FFFFFF0u);
  // Taken as unsigned the byte would have hashed to 0x80.
  EXPECT_NE(NameHash("\x80"), 0x80u);
  // A high byte followed by ASCII: the widened value carries into the sum.
  EXPECT_NE(NameHash("a\xE9"), NameHash("a\x69"));
}

TEST(NameHashTest, LongNamesFoldTopNibbleAndNeverSetBit31) {
  const char* names[] = {"Sysop of the Board", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"};
  for (const char* n : names) EXPECT_EQ(NameHash(n) & 0x80000000u, 0u) << n;
  // Reference computation for an eight-character name, step by step.
  const char* name = "abcdefgh";
  // The name is already lower case, so this loop can leave out the case folding. The top nibble is
  // copied down but not cleared, as the next shift pushes it out anyway. It first matters at the
  // seventh character: 0x6789ABC7 becomes 0x6789ABE7.
  uint32_t h = 0;
  for (const char* p = name; *p; ++p) {
    h = (h << 4) + static_cast<uint8_t>(*p);
    if (h & 0xF0000000u) h |= (h & 0xF0000000u) >> 24;
  }
  EXPECT_EQ(NameHash(name), h & 0x7FFFFFFFu);
  EXPECT_NE(h & 0xF0000000u, 0u);  // the fold took effect
}

TEST(NameHashTest, IndexHashAddsReceivedBit) {
  MessageHeader h;
  std::memset(&h, 0, sizeof h);
  std::strcpy(h.to_name, "ABC");
  EXPECT_EQ(IndexHash(h), 0x00006783u);
  // NameHash leaves bit 31 clear, which makes room for the received flag: 0x6783 becomes
  // 0x80006783.
  h.attributes = ATTR_RECEIVED;
  EXPECT_EQ(IndexHash(h), 0x80006783u);
}

// The hash taken from a stored MessageHeader is the one of the header it
// decodes to: to_name up to its NUL or the end of its 36 bytes (the field
// that follows is not part of the name), the received bit from attributes.
TEST(NameHashTest, StoredIndexHashIsTheDecodedHeaders) {
  MessageHeader h;
  std::memset(&h, 0, sizeof h);
  std::strcpy(h.subject, "Subject right behind the name");
  std::vector<std::function<void(MessageHeader&)>> edits = {
      [](MessageHeader& m) { std::strcpy(m.to_name, "Sysop"); },
      [](MessageHeader& m) { std::strcpy(m.to_name, "ABC \xC4\xE9 def"); },
      [](MessageHeader& m) { m.attributes = ATTR_RECEIVED | ATTR_UID_STORED; },
      [](MessageHeader& m) { m.attributes = 0xFFFFFFFFu & ~static_cast<uint32_t>(ATTR_RECEIVED); },
      [](MessageHeader& m) { std::memset(m.to_name, 'Q', sizeof m.to_name); },  // no NUL
      [](MessageHeader& m) { m.to_name[0] = '\0'; },
  };
  // The edits pile up on one header, so a later case keeps what earlier ones set. The name of 36
  // Qs, for example, is hashed with the attributes of the edit before it, in which every bit but
  // the received one is set.
  for (size_t i = 0; i < edits.size(); ++i) {
    edits[i](h);
    uint8_t stored[kMessageHeaderSize];
    EncodeMessageHeader(h, stored);
    EXPECT_EQ(StoredIndexHash(stored), IndexHash(h)) << i;
  }
  // The 36-byte name without a NUL: the subject behind it does not count.
  std::memset(h.to_name, 'Q', sizeof h.to_name);
  // Without the received bit the index hash is the bare name hash, so it can be compared with
  // NameHash directly.
  h.attributes = 0;
  uint8_t stored[kMessageHeaderSize];
  EncodeMessageHeader(h, stored);
  EXPECT_EQ(StoredIndexHash(stored), NameHash(std::string(36, 'Q').c_str()));
}

TEST(RecordLayoutTest, BaseHeaderOffsets) {
  BaseHeader h = NewAreaBaseHeader("c:\\mail\\net");
  // The bytes of this value all differ, so a wrong byte order would show.
  h.num_msg = 0x01020304;
  h.skip_msg = 0x00050006;
  h.begin_frame = 0x100;
  h.end_frame = -2;
  h.keep_days = 0xBEEF;
  uint8_t raw[kBaseHeaderSize];
  EncodeBaseHeader(h, raw);
  EXPECT_EQ(raw[0], 0x00);
  EXPECT_EQ(raw[1], 0x01);  // len 256
  EXPECT_EQ(raw[4], 0x04);
  EXPECT_EQ(raw[7], 0x01);
  EXPECT_EQ(raw[12], 0x06);
  EXPECT_EQ(raw[14], 0x05);
  EXPECT_EQ(raw[20], 1);  // uid
  // The path field takes 80 bytes from offset 24, which puts begin_frame at 104 and the high byte
  // of 0x100 at 105.
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 24), "c:\\mail\\net");
  EXPECT_EQ(raw[105], 0x01);  // begin_frame 0x100
  // -2 is stored in two's complement as FE FF FF FF.
  EXPECT_EQ(raw[120], 0xFE);
  EXPECT_EQ(raw[123], 0xFF);
  EXPECT_EQ(raw[128], 0xEF);
  EXPECT_EQ(raw[129], 0xBE);
  EXPECT_EQ(raw[130], 28);
  // The 16-bit sz_bvhdr ends at byte 131; the reserved tail fills the rest of the record and must
  // be written as zeros.
  for (size_t i = 132; i < 256; ++i) ASSERT_EQ(raw[i], 0) << i;
}

TEST(RecordLayoutTest, NewAreaHeaderCutsLongBasePath) {
  std::string path(200, 'x');
  BaseHeader h = NewAreaBaseHeader(path.c_str());
  // The field holds 80 bytes, so 79 characters and the NUL fit. Without a NUL strnlen would give
  // 80 rather than run on.
  EXPECT_EQ(strnlen(h.base, sizeof h.base), 79u);
  EXPECT_EQ(h.uid, 1u);
  // In a new area end_frame equals the length of the base header.
  EXPECT_EQ(h.end_frame, 256);
  EXPECT_EQ(h.len, 256);
  EXPECT_EQ(h.sz_bvhdr, 28);
}

TEST(RecordLayoutTest, FrameIdBytesOnDisk) {
  FrameHeader f;
  f.next_frame = 0x12345678;
  f.prev_frame = -1;
  f.frame_type = FRAME_TYPE_UPDATE;
  uint8_t raw[kFrameHeaderSize];
  EncodeFrameHeader(f, raw);
  // The test sets no id itself; the bytes must be there without the caller's help.
  const uint8_t id[] = {0x42, 0x56, 0xAE, 0xAF};
  EXPECT_EQ(std::memcmp(raw, id, 4), 0);
  EXPECT_EQ(raw[4], 0x78);
  EXPECT_EQ(raw[11], 0xFF);
  EXPECT_EQ(raw[24], 3);
}

TEST(RecordLayoutTest, MessageHeaderOffsets) {
  MessageHeader h;
  // The memcmp at the end also sees the bytes behind the NUL of a text field, so they need a known
  // value.
  std::memset(&h, 0, sizeof h);
  h.attributes = 0x11223344;
  std::strcpy(h.from_name, "From");
  std::strcpy(h.to_name, "To");
  std::strcpy(h.subject, "Subj");
  h.orig_addr = {2, 250, 1, 5};
  h.dest_addr = {1, 2, 3, 4};
  h.written_at = {0x0021, 0x1234};
  h.arrived_at = {0x5678, 0x9ABC};
  h.utc_offset = -60;
  h.reply_to = 7;
  h.replies[8] = 9;
  h.stored_uid = 0xCAFE;
  std::strcpy(h.fts_date, "07 Mar 94  13:05:22");
  uint8_t raw[kMessageHeaderSize];
  EncodeMessageHeader(h, raw);
  EXPECT_EQ(raw[0], 0x44);
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 4), "From");
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 40), "To");
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 76), "Subj");
  EXPECT_EQ(raw[148], 2);
  EXPECT_EQ(raw[150], 250);
  EXPECT_EQ(raw[154], 5);
  EXPECT_EQ(raw[156], 1);
  EXPECT_EQ(raw[164], 0x21);
  EXPECT_EQ(raw[166], 0x34);
  EXPECT_EQ(raw[168], 0x78);
  // -60 is 0xFFC4 in 16 bits, stored as C4 FF.
  EXPECT_EQ(raw[172], 0xC4);
  EXPECT_EQ(raw[173], 0xFF);
  EXPECT_EQ(raw[174], 7);
  // The replies start at 178 with 4 bytes apiece, so entry 8 lies at 178 + 8 * 4 = 210.
  EXPECT_EQ(raw[178 + 32], 9);
  EXPECT_EQ(raw[214], 0xFE);
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 218), "07 Mar 94  13:05:22");
  MessageHeader back = DecodeMessageHeader(raw);
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
}

TEST(RecordLayoutTest, DecodeEncodeIsIdentityOnArbitraryBytes) {
  std::vector<uint8_t> bytes(256);
  // Since 37 is odd, the 256 values are all different, and a byte that is lost, moved or cleared
  // on the way shows up. Text fields get bytes without regard to a NUL, so they must be copied
  // whole, not as strings.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  uint8_t out[256];
  EncodeBaseHeader(DecodeBaseHeader(bytes.data()), out);
  EXPECT_EQ(std::memcmp(out, bytes.data(), 256), 0);
  EncodeFrameHeader(DecodeFrameHeader(bytes.data()), out);
  EXPECT_EQ(std::memcmp(out, bytes.data(), kFrameHeaderSize), 0);
  EncodeMessageHeader(DecodeMessageHeader(bytes.data()), out);
  EXPECT_EQ(std::memcmp(out, bytes.data(), kMessageHeaderSize), 0);
  EncodeIndexRecord(DecodeIndexRecord(bytes.data()), out);
  EXPECT_EQ(std::memcmp(out, bytes.data(), kIndexRecordSize), 0);
}

}  // namespace
}  // namespace brevel::native

namespace brevel::native {
namespace {

// Two headers compare equal exactly when they encode to the same bytes: a
// change of any one field, or of one byte of a text field, is seen.
TEST(BaseHeaderTest, EqualExactlyWhenTheBytesAreEqual) {
  BaseHeader base;
  base.num_msg = 7;
  std::snprintf(base.base, sizeof base.base, "%s", "/fido/areas/echo");
  // Setting base[79] changes a byte far behind the path's NUL: the path reads the same as a
  // string, but the headers must still count as different.
  const std::vector<std::function<void(BaseHeader&)>> changes = {
      [](BaseHeader& h) { h.len = 255; },           [](BaseHeader& h) { h.reserved = 1; },
      [](BaseHeader& h) { h.num_msg += 1; },        [](BaseHeader& h) { h.high_msg += 1; },
      [](BaseHeader& h) { h.skip_msg += 1; },       [](BaseHeader& h) { h.high_water += 1; },
      [](BaseHeader& h) { h.uid += 1; },            [](BaseHeader& h) { h.base[79] = 'x'; },
      [](BaseHeader& h) { h.base[0] = 'x'; },       [](BaseHeader& h) { h.begin_frame = 300; },
      [](BaseHeader& h) { h.last_frame = 300; },    [](BaseHeader& h) { h.free_frame = 300; },
      [](BaseHeader& h) { h.last_free_frame = 300; }, [](BaseHeader& h) { h.end_frame = 300; },
      [](BaseHeader& h) { h.max_msg = 5; },         [](BaseHeader& h) { h.keep_days = 5; },
      [](BaseHeader& h) { h.sz_bvhdr = 29; },       [](BaseHeader& h) { h.reserved_tail[123] = 1; },
  };
  uint8_t base_bytes[kBaseHeaderSize];
  EncodeBaseHeader(base, base_bytes);
  for (size_t i = 0; i < changes.size(); ++i) {
    BaseHeader changed = base;
    EXPECT_TRUE(changed == base) << i;
    changes[i](changed);
    uint8_t bytes[kBaseHeaderSize];
    EncodeBaseHeader(changed, bytes);
    // This makes sure that the edit reached the stored bytes; otherwise the comparison below would
    // prove nothing.
    ASSERT_NE(std::memcmp(bytes, base_bytes, sizeof bytes), 0) << i;
    EXPECT_FALSE(changed == base) << i;
  }
}

}  // namespace
}  // namespace brevel::native
