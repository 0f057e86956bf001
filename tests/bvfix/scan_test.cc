// The frame scan on damaged data files built byte by byte, without the
// library: what is salvaged, what is counted, and that nothing outside a
// frame or the file is ever used.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data_file_reader.h"
#include "frame_scan.h"
#include "native/bv_format.h"
#include "platform/env.h"
#include "util/area_builder.h"
#include "util/temp_dir.h"

namespace brevel::bvfix {
namespace {

using native::FrameHeader;
using testing::AreaBuilder;
using testing::MakeHeader;
using testing::MakeStamp;
using testing::MessageSpec;
using testing::Msg;
using testing::TempDir;

// A salvaged message as the tests keep it. The control and text bytes live in strings of their
// own, so embedded and trailing NULs survive and can be compared.
struct Stored {
  MessageHeader header;
  std::string control;
  std::string text;
  // strnlen stops at the field's size, so a subject that fills its field without a NUL is not read
  // past its end.
  std::string Subject() const { return std::string(header.subject, strnlen(header.subject, sizeof header.subject)); }
};

// Stands in for the writer of the repaired area: it keeps each message it accepts, in the order
// the scan hands them over, and can refuse one on demand to test how the scan reacts.
class RecordingSink : public MessageSink {
 public:
  bool Store(const SalvagedMessage& m) override {
    // fail_at_ counts from 1, and 0 means no failure. With FailAt(3) two messages are kept and the
    // third is refused before anything is copied, so stored still has size 2 and a further call
    // would be refused as well.
    if (fail_at_ != 0 && stored.size() + 1 == fail_at_) return false;
    Stored s;
    s.header = m.header;
    // Copied by length and not as a C string, because the tests check whether the closing NUL
    // belongs to the control information and to the text.
    s.control.assign(reinterpret_cast<const char*>(m.control), m.control_length);
    s.text.assign(reinterpret_cast<const char*>(m.text), m.text_length);
    stored.push_back(s);
    return true;
  }
  void FailAt(size_t n) { fail_at_ = n; }
  std::vector<Stored> stored;

 private:
  size_t fail_at_ = 0;
};

// What one scan left behind: its return value, its counters, the accepted messages and the text it
// printed to stdout.
struct ScanResult {
  bool ok = false;
  ScanCounters counters;
  std::vector<Stored> stored;
  std::string output;
};

// Writes the image to a temporary area.bvd, scans it through a real file descriptor and gathers
// the results. Without a sink it records into one of its own; a caller passes one to make a store
// fail. The buffer size is a parameter so that tests can move the stretch boundaries across
// frames.
ScanResult ScanImage(const std::vector<uint8_t>& data, RecordingSink* sink = nullptr,
                     size_t buffer_size = FrameIdSearch::kBufferSize) {
  TempDir dir;
  testing::WriteFileBytes(dir.File("area.bvd"), data);
  RecordingSink own_sink;
  if (sink == nullptr) sink = &own_sink;
  platform::OpenOptions options;
  options.share = platform::Share::kDenyAll;
  ScopedFile file = ScopedFile::Open(dir.File("area.bvd"), options);
  // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and do not compile
  // in a function that returns a ScanResult.
  EXPECT_TRUE(file.is_open());
  std::vector<uint8_t> buffer(buffer_size);
  ScanResult result;
  ::testing::internal::CaptureStdout();
  result.ok = ScanDataFile(file.fd(), buffer.data(), buffer.size(), sink, &result.counters);
  result.output = ::testing::internal::GetCapturedStdout();
  // Copies everything the sink holds, so a sink that is passed in must start empty for the result
  // to describe this scan alone.
  result.stored = sink->stored;
  return result;
}

// Scans what the builder lays out, with the default sink. Tests that need to change raw bytes or
// supply a sink call Build() themselves and use ScanImage.
ScanResult ScanBuilt(const AreaBuilder& builder, size_t buffer_size = FrameIdSearch::kBufferSize) {
  return ScanImage(builder.Build().data, nullptr, buffer_size);
}

// The subjects in the order the messages were stored, so comparing the list checks number, order
// and identity in one step.
std::vector<std::string> Subjects(const ScanResult& r) {
  std::vector<std::string> subjects;
  for (const Stored& s : r.stored) subjects.push_back(s.Subject());
  return subjects;
}

// Turns a header into its stored bytes, which lets two headers be compared in all encoded fields
// with a single EXPECT_EQ.
std::vector<uint8_t> EncodedHeader(const MessageHeader& header) {
  std::vector<uint8_t> bytes(native::kMessageHeaderSize);
  native::EncodeMessageHeader(header, bytes.data());
  return bytes;
}

MessageSpec WithControl(MessageSpec m, const std::string& control) {
  m.control = control;
  return m;
}

// The exact output matters here: the opening line is printed even when nothing is found, and no
// progress number follows it.
TEST(FrameScanTest, DataFileWithOnlyABaseHeaderYieldsNothing) {
  AreaBuilder b;
  const ScanResult r = ScanBuilt(b);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.stored.empty());
  EXPECT_EQ(r.counters.free_frames, 0u);
  EXPECT_EQ(r.counters.damaged_frames, 0u);
  EXPECT_EQ(r.counters.repaired_frames, 0u);
  EXPECT_EQ(r.output, "Rebuilding...\n");
}

// A file of zero bytes, without even a base header, is a successful scan with no messages and not
// an error.
TEST(FrameScanTest, EmptyFileYieldsNothing) {
  const ScanResult r = ScanImage({});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.stored.empty());
}

// Every kind of frame in one file: message frames come back, in file
// order, whatever the chains say, and so does a frame whose replacement
// never finished (it holds the only copy of its message); free frames are
// counted.
TEST(FrameScanTest, SalvagesMessageFramesInFileOrderAndCountsTheRest) {
  // The garbage holds 0x42 0x56 0xAE, the first three bytes of a frame id, followed by 9 instead
  // of 0xAF, so a partial match must not be taken for a frame. The expected counts are the four
  // message frames, orphan and busy included, and the two free frames of 300 and 64 bytes.
  AreaBuilder b;
  b.AddMessage(Msg("A", "B", "one", "first\r"));
  b.AddFree(300, 0x55);
  b.AddGarbage({1, 2, 3, 0x42, 0x56, 0xAE, 9, 9});
  b.AddOrphan(Msg("A", "B", "orphan", "lost\r"));
  MessageSpec busy = Msg("A", "B", "busy", "being replaced\r");
  busy.frame_type = native::FRAME_TYPE_UPDATE;
  b.AddMessage(busy);
  const size_t last = b.AddMessage(Msg("A", "B", "three", "third\r"));
  b.AddFree(64);
  // Broken chain: the first message points past everything.
  b.EditFrame(0, [&](FrameHeader& f) { f.next_frame = b.Offset(last) + 5000; });
  b.EditBase([](native::BaseHeader& h) { h.begin_frame = 0; });

  const ScanResult r = ScanBuilt(b);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Subjects(r), (std::vector<std::string>{"one", "orphan", "busy", "three"}));
  EXPECT_EQ(r.counters.free_frames, 2u);
  EXPECT_EQ(r.counters.damaged_frames, 0u);
  EXPECT_EQ(r.counters.repaired_frames, 4u);
}

// A frame with a sound id but type 7 is counted and not stored, and the scan goes on to the
// message after it.
TEST(FrameScanTest, UnknownFrameTypesCountAsDamaged) {
  AreaBuilder b;
  const size_t k = b.AddMessage(Msg("A", "B", "odd", "x\r"));
  b.EditFrame(k, [](FrameHeader& f) { f.frame_type = 7; });
  b.AddMessage(Msg("A", "B", "good", "y\r"));
  const ScanResult r = ScanBuilt(b);
  EXPECT_EQ(Subjects(r), (std::vector<std::string>{"good"}));
  EXPECT_EQ(r.counters.damaged_frames, 1u);
}

// Sets the links and a spread of other fields to nonzero values, so that a cleared link is told
// apart from one that was never set, and a field lost along the way shows up.
TEST(FrameScanTest, HeaderIsKeptWithReplyLinksClearedAndRepairBitSet) {
  AreaBuilder b;
  MessageSpec m = Msg("Joe Sysop", "All", "Links", "body\r");
  m.header.attributes = 0x0081;  // private, local
  m.header.reply_to = 17;
  for (uint32_t i = 0; i < 9; ++i) m.header.replies[i] = 100 + i;
  m.header.orig_addr = NetAddress{2, 280, 1, 5};
  m.header.dest_addr = NetAddress{1, 100, 200, 0};
  m.header.written_at = MakeStamp(1996, 3, 4, 5, 6, 8);
  m.header.arrived_at = MakeStamp(1996, 3, 5, 1, 2, 4);
  m.header.utc_offset = -120;
  b.AddMessage(m);

  const ScanResult r = ScanBuilt(b);
  ASSERT_EQ(r.stored.size(), 1u);
  const MessageHeader& h = r.stored[0].header;
  EXPECT_EQ(h.reply_to, 0u);
  for (uint32_t reply : h.replies) EXPECT_EQ(reply, 0u);
  // The builder stores ATTR_UID_STORED; the library replaces it on writing.
  EXPECT_EQ(h.attributes, 0x0081u | kAttrRepaired | ATTR_UID_STORED);
  EXPECT_STREQ(h.from_name, "Joe Sysop");
  EXPECT_STREQ(h.to_name, "All");
  EXPECT_EQ(h.orig_addr.zone, 2);
  EXPECT_EQ(h.orig_addr.point, 5);
  EXPECT_EQ(h.dest_addr.node, 200);
  EXPECT_EQ(h.written_at.date, m.header.written_at.date);
  EXPECT_EQ(h.arrived_at.time, m.header.arrived_at.time);
  EXPECT_EQ(h.utc_offset, -120);
  EXPECT_STREQ(h.fts_date, m.header.fts_date);
  EXPECT_EQ(r.stored[0].text, "body\r");
}

// clen and msg_length are only upper bounds: the control information ends
// at its NUL, and so does the text.
TEST(FrameScanTest, ControlAndTextLengthsAreBoundedByTheirStrings) {
  // Each case damages the first message and leaves the second alone; finding "after" shows that
  // the damage did not throw the scan off the next frame. The control string is 10 bytes: the \1,
  // eight characters and its NUL. With clen 40 too large the stored length reaches into the text,
  // yet the text must still begin right after that NUL. In the last case the text is cut to "ab"
  // and its NUL, 3 bytes.
  struct Case {
    const char* name;
    std::string text;
    uint32_t clen_extra;        // added to the stored clen (damage)
    bool zero_msg_length;       // msg_length damaged to 0
    std::string want_control;   // with its NUL
    std::string want_text;
  } cases[] = {
      {"sound", "Hello\r", 0, false, std::string("\1MSGID: 1\0", 10), "Hello\r"},
      {"clen too large", "Hello\r", 40, false, std::string("\1MSGID: 1\0", 10), "Hello\r"},
      {"msg_length 0", "Hello\r", 0, true, std::string("\1MSGID: 1\0", 10), ""},
      {"text with NUL", std::string("ab\0cd", 5), 0, false, std::string("\1MSGID: 1\0", 10),
       std::string("ab\0", 3)},
  };
  for (const Case& c : cases) {
    AreaBuilder b;
    const size_t k = b.AddMessage(WithControl(Msg("A", "B", "s", c.text), "\1MSGID: 1"));
    b.AddMessage(Msg("A", "B", "after", "next\r"));
    b.EditFrame(k, [&](FrameHeader& f) {
      f.clen += c.clen_extra;
      if (c.zero_msg_length) f.msg_length = 0;
    });
    const ScanResult r = ScanBuilt(b);
    ASSERT_EQ(r.stored.size(), 2u) << c.name;
    EXPECT_EQ(r.stored[0].control, c.want_control) << c.name;
    EXPECT_EQ(r.stored[0].text, c.want_text) << c.name;
    EXPECT_EQ(r.stored[1].Subject(), "after") << c.name;
  }
}

// A text without a NUL ends where the message's bytes in use end: neither
// the spare room of its frame nor the next frame is taken for text.
TEST(FrameScanTest, TextWithoutNulStopsAtTheBytesInUse) {
  AreaBuilder b;
  MessageSpec m = Msg("A", "B", "spare", "no terminator");
  m.spare = 40;
  const size_t k = b.AddMessage(m);
  b.AddMessage(Msg("A", "B", "next", "second"));
  AreaBuilder::Images images = b.Build();
  // Fill the spare room with text-like bytes that a NUL search would take.
  const size_t spare_at = b.Offset(k) + 28 + 238 + 13;
  // The offset skips the 28-byte frame header, the 238-byte message header and the 13 characters
  // of "no terminator"; the message has no control information. The 40 bytes written are the spare
  // room, up to the end of the frame.
  std::memset(images.data.data() + spare_at, 'x', 40);
  const ScanResult r = ScanImage(images.data);
  ASSERT_EQ(r.stored.size(), 2u);
  EXPECT_EQ(r.stored[0].text, "no terminator");
  EXPECT_EQ(r.stored[1].text, "second");
}

// The message length now claims 1000 bytes more than were stored, and 50 bytes of 'g' follow the
// frame. If the frame's own length did not limit the text, those bytes would be salvaged with it.
TEST(FrameScanTest, FrameLengthBoundsAMessageLengthThatIsTooLarge) {
  AreaBuilder b;
  const size_t k = b.AddMessage(Msg("A", "B", "long", "abcdef"));
  b.EditFrame(k, [](FrameHeader& f) { f.msg_length += 1000; });
  b.AddGarbage(std::vector<uint8_t>(50, 'g'));
  const ScanResult r = ScanBuilt(b);
  ASSERT_EQ(r.stored.size(), 1u);
  EXPECT_EQ(r.stored[0].text, "abcdef");
}

// Bodies far larger than the scan buffer come back whole.
TEST(FrameScanTest, MessageLargerThanTheScanBufferIsSalvagedWhole) {
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + "\r";
  std::string control = "\1PATH:";
  while (control.size() < 40000) control += " 280/1";
  AreaBuilder b;
  b.AddMessage(Msg("A", "B", "small", "x\r"));
  b.AddMessage(WithControl(Msg("A", "B", "big", big), control));
  b.AddMessage(Msg("A", "B", "tail", "y\r"));
  ASSERT_GT(big.size(), FrameIdSearch::kBufferSize);
  // At 32767 bytes the control information of at least 40000 bytes outgrows the buffer too, so
  // both parts have to be put together from several reads.
  for (size_t buffer_size : {size_t{32767}, FrameIdSearch::kBufferSize}) {
    const ScanResult r = ScanBuilt(b, buffer_size);
    ASSERT_EQ(Subjects(r), (std::vector<std::string>{"small", "big", "tail"})) << buffer_size;
    EXPECT_EQ(r.stored[1].text, big) << buffer_size;
    EXPECT_EQ(r.stored[1].control, control + std::string(1, '\0')) << buffer_size;
  }
}

// A FrameHeader or a frame id that straddles the end of a stretch is found
// exactly once.
TEST(FrameScanTest, FramesStraddlingAStretchBoundaryAreFoundOnce) {
  for (int32_t size : {4096, 32767}) {
    // The shifts move the frame over the boundary. At size 4096, shift -27 starts it at 4069, so
    // just the last byte of its 28-byte header lies beyond; -4 ends the 4-byte id exactly at the
    // boundary; -3 to -1 split the id; 0 and 1 start the frame on or after the boundary.
    for (int32_t shift : {-27, -26, -20, -4, -3, -2, -1, 0, 1}) {
      AreaBuilder b;
      b.AddMessage(Msg("A", "B", "before", "x\r"));
      b.At(size + shift);
      b.AddMessage(Msg("A", "B", "straddling", "y\r"));
      b.AddFree(100);
      b.At(2 * size - 27 + shift);  // the boundary of the second stretch
      b.AddFree(40);
      b.AddMessage(Msg("A", "B", "last", "z\r"));
      const ScanResult r = ScanBuilt(b, static_cast<size_t>(size));
      EXPECT_EQ(Subjects(r), (std::vector<std::string>{"before", "straddling", "last"})) << size << " " << shift;
      EXPECT_EQ(r.counters.free_frames, 2u) << size << " " << shift;
    }
  }
}

// The size of the scan buffer changes the number of reads, never what is
// found: frames of every size, garbage between them, cut-off headers and
// bodies larger than the buffer come out the same from the smallest
// buffer up.
TEST(FrameScanTest, EveryBufferSizeFindsTheSameMessages) {
  AreaBuilder b;
  for (int i = 0; i < 40; ++i) {
    // Text lengths are spread from 0 up to below 9000: i = 1 gives 7919 and i = 2 gives 6838. Many
    // bodies therefore exceed the 4096-byte buffer and the smaller ones.
    std::string text(static_cast<size_t>((i * 7919) % 9000), static_cast<char>('a' + i % 26));
    const size_t k = b.AddMessage(WithControl(Msg("A", "B", "m" + std::to_string(i), text + "\r"),
                                              i % 3 == 0 ? "\1MSGID: 2:280/1 " + std::to_string(i) : ""));
    if (i % 5 == 1) b.EditFrame(k, [](FrameHeader& f) { f.msg_length += 500; });
    // Runs of 0x42, the first byte of a frame id, make the search start a match at every garbage
    // byte and give it up again.
    if (i % 7 == 2) b.AddGarbage(std::vector<uint8_t>(static_cast<size_t>(i * 13), 0x42));
    if (i % 11 == 3) b.AddFree(static_cast<uint32_t>(i * 17 + 30));
  }
  b.AddGarbage({0x42, 0x56, 0xAE, 0xAF, 1, 2, 3});  // a frame id with its header cut off
  const std::vector<uint8_t> data = b.Build().data;
  const ScanResult reference = ScanImage(data, nullptr, FrameIdSearch::kBufferSize);
  // Pins the reference itself: without this, a scan that found nothing at any size would pass the
  // comparisons below.
  ASSERT_EQ(reference.stored.size(), 40u);
  for (size_t buffer_size : {FrameIdSearch::kSmallestBuffer, size_t{100}, size_t{4096}, size_t{32767}}) {
    const ScanResult r = ScanImage(data, nullptr, buffer_size);
    EXPECT_EQ(r.ok, reference.ok) << buffer_size;
    EXPECT_EQ(r.output, reference.output) << buffer_size;
    EXPECT_EQ(r.counters.free_frames, reference.counters.free_frames) << buffer_size;
    EXPECT_EQ(r.counters.damaged_frames, reference.counters.damaged_frames) << buffer_size;
    ASSERT_EQ(r.stored.size(), reference.stored.size()) << buffer_size;
    for (size_t i = 0; i < r.stored.size(); ++i) {
      EXPECT_EQ(EncodedHeader(r.stored[i].header), EncodedHeader(reference.stored[i].header))
          << buffer_size << " " << i;
      EXPECT_EQ(r.stored[i].control, reference.stored[i].control) << buffer_size << " " << i;
      EXPECT_EQ(r.stored[i].text, reference.stored[i].text) << buffer_size << " " << i;
    }
  }
}

// Cuts the same file at four points in its last frame. With less than a whole frame header there
// is no message; from the complete 28-byte header on, one is stored with whatever is left. In the
// last case 3 bytes are the control string "\1X" with its NUL, and 4 are text, hence "0123".
TEST(FrameScanTest, FramesCutOffByTheEndOfTheFile) {
  AreaBuilder base;
  base.AddMessage(Msg("A", "B", "whole", "kept\r"));
  const size_t k = base.AddMessage(WithControl(Msg("A", "B", "cut", "0123456789"), "\1X"));
  const int32_t frame = base.Offset(k);
  struct Case {
    const char* name;
    size_t length;
    std::vector<std::string> subjects;
    std::string text;  // of the cut message
  } cases[] = {
      {"header cut", static_cast<size_t>(frame) + 20, {"whole"}, ""},
      {"only the frame header", static_cast<size_t>(frame) + 28, {"whole", ""}, ""},
      {"message header cut", static_cast<size_t>(frame) + 28 + 100, {"whole", "cut"}, ""},
      {"text cut", static_cast<size_t>(frame) + 28 + 238 + 3 + 4, {"whole", "cut"}, "0123"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one truncation does not carry over into the next.
    AreaBuilder b = base;
    b.TruncateData(c.length);
    const ScanResult r = ScanBuilt(b);
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(Subjects(r), c.subjects) << c.name;
    if (r.stored.size() == 2) {
      EXPECT_EQ(r.stored[1].text, c.text) << c.name;
    }
  }
}

// The cut keeps 45 bytes of the message header. to_name begins at byte 40, so "Recei" remains, and
// the zeros filled in behind it end the name and leave the subject empty.
TEST(FrameScanTest, MessageHeaderCutOffIsCompletedWithZeros) {
  AreaBuilder b;
  const size_t k = b.AddMessage(Msg("Sender", "Receiver", "cut", "text"));
  b.TruncateData(b.Offset(k) + 28 + 45);  // from_name whole, to_name cut after 5 bytes
  const ScanResult r = ScanBuilt(b);
  ASSERT_EQ(r.stored.size(), 1u);
  EXPECT_STREQ(r.stored[0].header.from_name, "Sender");
  EXPECT_EQ(std::string(r.stored[0].header.to_name), "Recei");
  EXPECT_EQ(r.stored[0].header.subject[0], '\0');
  EXPECT_EQ(r.stored[0].text, "");
}

// Twelve messages print 5 and 10, each ended by a carriage return so that the next number
// overwrites it on a terminal; the final 12 is not printed.
TEST(FrameScanTest, ProgressEveryFifthMessage) {
  AreaBuilder b;
  for (int i = 0; i < 12; ++i) b.AddMessage(Msg("A", "B", "m" + std::to_string(i), "t\r"));
  const ScanResult r = ScanBuilt(b);
  EXPECT_EQ(r.counters.repaired_frames, 12u);
  EXPECT_EQ(r.output, "Rebuilding...\n5\r10\r");
}

// The third of four messages is refused. The scan reports failure without offering the fourth a
// place, and repaired_frames stays at 2 because a refused message is not counted.
TEST(FrameScanTest, SinkFailureStopsTheScan) {
  AreaBuilder b;
  for (int i = 0; i < 4; ++i) b.AddMessage(Msg("A", "B", "m" + std::to_string(i), "t\r"));
  RecordingSink sink;
  sink.FailAt(3);
  const ScanResult r = ScanImage(b.Build().data, &sink);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.stored.size(), 2u);
  EXPECT_EQ(r.counters.repaired_frames, 2u);
}

}  // namespace
}  // namespace brevel::bvfix
