// The additions to the C interface: the MessageHeader's on-disk bytes, the
// UID of an open message, texts for error codes, SetAreaLimitsChecked, and
// the symbols the shared library exports.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native/bv_format.h"
#include "native_area/area_fixture.h"
#include "util/area_reader.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

// Assembles a little-endian value byte by byte, so the result does not depend on the host's byte
// order: 04 01 02 00 gives 0x00020104. The top byte is cast before the shift because a uint8_t
// promotes to signed int, where a byte of 0x80 or more moved up by 24 would reach the sign bit.
uint32_t U32At(const uint8_t* bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Gives the fields recognisable, differing values, so a field packed at the wrong place or swapped
// with a neighbour shows up in the comparisons. The memset comes first so that the bytes behind
// each string's terminator are zero; the memcmp of the whole subject field depends on that.
MessageHeader FullHeader() {
  MessageHeader h;
  std::memset(&h, 0, sizeof h);
  h.attributes = 0x00020104;
  std::strcpy(h.from_name, "From Name");
  std::strcpy(h.to_name, "To Name");
  std::strcpy(h.subject, "Subject line");
  h.orig_addr = NetAddress{2, 250, 1, 3};
  h.dest_addr = NetAddress{1, 104, 2, 5};
  h.written_at = DosStamp{0x1C67, 0x6821};
  h.arrived_at = DosStamp{0x1C68, 0x0001};
  // A negative offset shows that the sign survives packing: -60 is 0xFFC4 in 16 bits, stored as C4
  // FF at bytes 172 and 173.
  h.utc_offset = -60;
  h.reply_to = 0x11223344;
  // Each reply carries its own index, so the position of a single element can be checked:
  // replies[0] lies at 178 and replies[8] at 178 + 8 * 4 = 210.
  for (uint32_t i = 0; i < 9; ++i) h.replies[i] = 0xA0000000u + i;
  h.stored_uid = 0x55667788;
  std::strcpy(h.fts_date, "07 Mar 94  13:05:22");
  return h;
}

// The record is 238 bytes without padding: the fields after utc_offset sit
// two bytes lower than in the struct.
TEST(CInterfaceTest, PackedHeaderHasTheOnDiskLayout) {
  const MessageHeader h = FullHeader();
  // Two bytes more than the record needs, filled with 0xEE, act as a guard. Code that copied the
  // struct with its padding would run 240 bytes and overwrite them.
  uint8_t bytes[MESSAGE_HEADER_SIZE + 2];
  std::memset(bytes, 0xEE, sizeof bytes);
  ASSERT_EQ(PackMessageHeader(&h, bytes), 0);
  EXPECT_EQ(bytes[MESSAGE_HEADER_SIZE], 0xEE) << "wrote past 238 bytes";
  EXPECT_EQ(U32At(bytes, 0), 0x00020104u);
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 4), "From Name");
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 40), "To Name");
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 76), "Subject line");
  EXPECT_EQ(bytes[148], 2);    // orig zone
  EXPECT_EQ(bytes[162], 5);    // dest point
  EXPECT_EQ(bytes[164], 0x67);  // written_at date, low byte
  EXPECT_EQ(bytes[172], 0xC4);  // utc_offset -60
  EXPECT_EQ(bytes[173], 0xFF);
  EXPECT_EQ(U32At(bytes, 174), 0x11223344u);
  EXPECT_EQ(U32At(bytes, 178), 0xA0000000u);
  EXPECT_EQ(U32At(bytes, 210), 0xA0000008u);
  EXPECT_EQ(U32At(bytes, 214), 0x55667788u);
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 218), "07 Mar 94  13:05:22");

  MessageHeader back;
  // Filled with a pattern instead of zeros, so that a field UnpackMessageHeader leaves alone
  // cannot pass for one it has set.
  std::memset(&back, 0x5A, sizeof back);
  ASSERT_EQ(UnpackMessageHeader(bytes, &back), 0);
  EXPECT_EQ(back.reply_to, h.reply_to);
  EXPECT_EQ(back.replies[8], h.replies[8]);
  EXPECT_EQ(back.stored_uid, h.stored_uid);
  EXPECT_EQ(back.utc_offset, h.utc_offset);
  EXPECT_STREQ(back.fts_date, h.fts_date);
  EXPECT_EQ(std::memcmp(&back.orig_addr, &h.orig_addr, sizeof h.orig_addr), 0);
  EXPECT_EQ(std::memcmp(&back.dest_addr, &h.dest_addr, sizeof h.dest_addr), 0);
  // Compares the full field and not just the string, so the zero bytes after the terminator have
  // to make the round trip too.
  EXPECT_EQ(std::memcmp(back.subject, h.subject, sizeof h.subject), 0);

  // Reset before each failing call, so the code checked afterwards must come from that call and
  // not from an earlier one.
  last_error = ERR_NONE;
  EXPECT_EQ(PackMessageHeader(nullptr, bytes), -1);
  EXPECT_EQ(last_error, ERR_BAD_ARG);
  last_error = ERR_NONE;
  EXPECT_EQ(UnpackMessageHeader(bytes, nullptr), -1);
  EXPECT_EQ(last_error, ERR_BAD_ARG);
}

// What the library stores unpacks to what it reads back.
TEST(CInterfaceTest, StoredHeaderUnpacksToTheHeaderRead) {
  TempDir dir;
  const std::string base = dir.File("area");
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  MessageHeader h = FullHeader();
  // The flag and the UID are cleared in what the caller passes, so finding them in the stored
  // record proves that the library filled them in.
  h.attributes &= ~ATTR_UID_STORED;
  h.stored_uid = 0;
  MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  // A null text with a length and total of 0 is accepted: the message then consists of its header.
  ASSERT_EQ(area->ops->WriteMessage(msg, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(area->ops->CloseMessage(msg), 0);
  ASSERT_EQ(area->ops->CloseArea(area), 0);

  const std::vector<uint8_t> data = ReadFileBytes(base + ".bvd");
  const AreaContents files = ReadArea(base);
  ASSERT_EQ(files.messages.size(), 1u);
  // The offset from the index leads to the frame, and the packed header record follows directly
  // behind the frame's own header.
  const size_t at = static_cast<size_t>(files.messages[0].offset) + native::kFrameHeaderSize;
  MessageHeader unpacked;
  ASSERT_EQ(UnpackMessageHeader(data.data() + at, &unpacked), 0);
  EXPECT_EQ(unpacked.attributes, h.attributes | ATTR_UID_STORED);
  EXPECT_EQ(unpacked.stored_uid, 1u);
  EXPECT_EQ(unpacked.reply_to, h.reply_to);
  EXPECT_EQ(unpacked.replies[3], h.replies[3]);
  EXPECT_STREQ(unpacked.fts_date, h.fts_date);
}

// Checks that the UID is known for handles opened to create and to read, in a native area and in a
// *.MSG area. No handle needs its header read first.
TEST(CInterfaceTest, MessageUidOfEveryKindOfHandle) {
  TempDir dir;
  AreaHandle* area = OpenArea(dir.File("area").c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  MessageHeader h = FullHeader();
  for (int i = 0; i < 3; ++i) {
    MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(GetMessageUid(msg), static_cast<uint32_t>(i + 1)) << "from the create-open on";
    ASSERT_EQ(area->ops->WriteMessage(msg, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(area->ops->CloseMessage(msg), 0);
  }
  // Makes numbers and UIDs differ: UIDs 2 and 3 are now messages 1 and 2, so the expected UID is
  // the number plus one. Without the kill, a function that returned the number would pass.
  ASSERT_EQ(area->ops->KillMessage(area, 1), 0);
  // Read through the position cache and by number, header not read.
  for (uint32_t number : {1u, uint32_t{NEXT_MSG}, uint32_t{PREVIOUS_MSG}}) {
    MsgHandle* msg = area->ops->OpenMessage(area, MODE_READ, number);
    ASSERT_NE(msg, nullptr) << number;
    EXPECT_EQ(GetMessageUid(msg), area->current_msg + 1) << number;
    ASSERT_EQ(area->ops->CloseMessage(msg), 0);
  }
  ASSERT_EQ(area->ops->CloseArea(area), 0);

  AreaHandle* msg_area = OpenArea(dir.File("msgs").c_str(), OPEN_CREATE, AREA_TYPE_MSG);
  ASSERT_NE(msg_area, nullptr);
  MsgHandle* msg = msg_area->ops->OpenMessage(msg_area, MODE_CREATE, 7);
  ASSERT_NE(msg, nullptr);
  // In a *.MSG area the UID is the message number itself, here the 7 asked for at the open, and it
  // is known although nothing has been written.
  EXPECT_EQ(GetMessageUid(msg), 7u);
  ASSERT_EQ(msg_area->ops->CloseMessage(msg), 0);
  ASSERT_EQ(msg_area->ops->CloseArea(msg_area), 0);

  last_error = ERR_NONE;
  EXPECT_EQ(GetMessageUid(nullptr), 0u);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);
}

// Walks the codes from ERR_NONE to ERR_TOO_BIG as one unbroken range. A code added after
// ERR_TOO_BIG needs the loop's end and the unknown-code check below moved along with it.
TEST(CInterfaceTest, ErrorTextsAreShortAndDistinct) {
  std::set<std::string> texts;
  for (uint16_t code = ERR_NONE; code <= ERR_TOO_BIG; ++code) {
    const std::string text = ErrorText(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_LT(text.size(), 40u) << code;
    // insert reports false for a text already in the set, which is how two codes sharing one text
    // are found.
    EXPECT_TRUE(texts.insert(text).second) << code << ": " << text;
  }
  EXPECT_STREQ(ErrorText(ERR_NONE), "no error");
  EXPECT_STREQ(ErrorText(ERR_DELETED), "message deleted");
  EXPECT_STREQ(ErrorText(ERR_SHARING), "area in use by another program");
  EXPECT_STREQ(ErrorText(ERR_TOO_BIG + 1), "unknown error");
  EXPECT_STREQ(ErrorText(0xFFFF), "unknown error");
}

TEST(CInterfaceTest, SetAreaLimitsCheckedGivesAResult) {
  TempDir dir;
  const std::string base = dir.File("area");
  InitRecord init{};
  LibraryInit(&init);  // locks in force
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);

  // A leftover error is planted first, to show that success resets last_error to ERR_NONE.
  last_error = ERR_WRITE;
  EXPECT_EQ(SetAreaLimitsChecked(area, 50, 5, 0xFFFFFFFFu), 0);
  EXPECT_EQ(last_error, ERR_NONE);
  EXPECT_EQ(ReadArea(base).base.max_msg, 50u);
  EXPECT_EQ(SetAreaLimitsChecked(area, 50, 5, 0xFFFFFFFFu), 0) << "nothing to change";

  {
    // A second open of the data file holds the lock, as another program would. The call must fail
    // with ERR_SHARING, and the limit on disk must stay at 50 instead of becoming 60.
    OtherOpen other(base + ".bvd");
    ASSERT_TRUE(other.Lock());
    EXPECT_EQ(SetAreaLimitsChecked(area, 60, 0xFFFFFFFFu, 0xFFFFFFFFu), -1);
    EXPECT_EQ(last_error, ERR_SHARING);
    other.Unlock();
  }
  EXPECT_EQ(ReadArea(base).base.max_msg, 50u);

  EXPECT_EQ(SetAreaLimitsChecked(nullptr, 1, 1, 1), -1);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);
  AreaHandle* msg_area = OpenArea(dir.File("msgs").c_str(), OPEN_CREATE, AREA_TYPE_MSG);
  ASSERT_NE(msg_area, nullptr);
  // The handle is valid but belongs to the other back-end, and that counts as a bad handle as
  // well.
  EXPECT_EQ(SetAreaLimitsChecked(msg_area, 1, 1, 1), -1);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);
  ASSERT_EQ(msg_area->ops->CloseArea(msg_area), 0);
  ASSERT_EQ(area->ops->CloseArea(area), 0);
  LibraryTerm();
}

// The shared library exports the C interface of brevel.h and nothing else.
TEST(CInterfaceTest, SharedLibraryExportsOnlyTheCInterface) {
  std::string listing;
  ASSERT_EQ(RunCommand("nm -D --defined-only '" BV_SHARED_LIBRARY "'", &listing), 0)
      << "nm could not list " BV_SHARED_LIBRARY;
  std::set<std::string> exported;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    // Each line holds an address, a type letter and a name; a line without all three is skipped.
    // The type is not compared, so functions and the variable last_error go into the same set.
    if (fields >> address >> type >> name) exported.insert(name);
  }
  // The sets must match exactly, so a symbol that is missing fails the test just as an extra one
  // does. A new public function has to be added here.
  const std::set<std::string> expected = {
      "AreaExists",          "ErrorText",     "GetMessageUid", "LibraryInit",
      "LibraryTerm",         "OpenArea",      "PackMessageHeader", "SetAreaLimits",
      "SetAreaLimitsChecked", "UnpackMessageHeader", "last_error",
  };
  EXPECT_EQ(exported, expected);
}

}  // namespace
}  // namespace brevel::testing
