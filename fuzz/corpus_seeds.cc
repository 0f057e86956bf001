/*
 * Builds the seed inputs for each fuzz target in memory. Area seeds start from SoundArea, which
 * DamagedAreas copies and breaks in one way after another; AreaInput then joins the built file
 * images into one input. Message seeds come from StoredMessageBytes, and text seeds are plain
 * strings. SeedInputs gathers them under the target names, and the order of the joined parts must
 * match the order in which the targets name their files.
 */
#include "corpus_seeds.h"

#include <cstdio>

#include "fuzz_files.h"
#include "sdm/stored_message.h"
#include "util/area_builder.h"

namespace brevel::fuzz {
namespace {

using native::FrameHeader;
using testing::AreaBuilder;
using testing::MakeStamp;
using testing::MessageSpec;
using testing::Msg;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The day goes into both the date and the MSGID, so messages with different days differ in both.
MessageSpec EchoMessage(const std::string& subject, int day, const std::string& text) {
  MessageSpec m = Msg("Joe Sender", "All", subject, text);
  m.header.written_at = MakeStamp(1995, 3, day, 8, 0, 0);
  m.header.orig_addr = NetAddress{2, 280, 414, 0};
  // The literal is split after "\x01" because A is a hex digit: written together, "\x01A" would be
  // the single character 0x1A.
  m.control = "\x01" "AREA:HARBOUR.CHAT\x01MSGID: 2:280/414 " + std::to_string(day) +
              "\x01PID: Brevel 1.11";
  return m;
}

// A sound area: three messages, one with room to spare, a free frame
// between them.
AreaBuilder SoundArea() {
  // The frames are numbered in the order they are added: 0 is "First", 1 the free frame, 2
  // "Second" and 3 "Re: First". DamagedAreas relies on these numbers, so a frame added in between
  // would shift its damage.
  AreaBuilder b;
  b.AddMessage(EchoMessage("First", 1, "Hello all.\r"));
  b.AddFree(120, 0x5A);
  MessageSpec second = EchoMessage("Second", 2, "A longer text.\rWith two lines.\r");
  second.spare = 40;
  b.AddMessage(second);
  b.AddMessage(Msg("Sysop", "Joe Sender", "Re: First", "Welcome.\r"));
  b.SetLastread({1, 3, 0});
  return b;
}

// The area images of a builder as the parts of one input.
Bytes AreaInput(const AreaBuilder& b, bool with_lastread) {
  const AreaBuilder::Images images = b.Build();
  std::vector<Bytes> parts = {images.data, images.index};
  // The lastread image is optional in the builder, so even when asked for it may be left out, and
  // the input then has two parts.
  if (with_lastread && images.lastread) parts.push_back(*images.lastread);
  return JoinParts(parts);
}

std::vector<AreaBuilder> DamagedAreas() {
  std::vector<AreaBuilder> areas;
  {
    AreaBuilder b = SoundArea();  // a chain that links a frame to itself
    const int32_t self = b.Offset(0);
    // Following next_frame from frame 0 leads back to frame 0, so a walk without a check of its
    // own would never end.
    b.EditFrame(0, [self](FrameHeader& f) { f.next_frame = self; });
    areas.push_back(b);
  }
  {
    AreaBuilder b = SoundArea();  // the last frame cut short
    // The cut falls 40 bytes after the start of frame 3, so the frames before it stay whole.
    b.TruncateData(static_cast<size_t>(b.Offset(3)) + 40);
    areas.push_back(b);
  }
  {
    AreaBuilder b = SoundArea();  // garbage and an orphan, a short index
    b.AddGarbage(ToBytes("not a frame at all"));
    b.AddOrphan(EchoMessage("Orphan", 9, "Lost.\r"));
    // One index record is left for the three indexed messages, so the index and the data file
    // disagree.
    b.KeepIndexRecords(1);
    areas.push_back(b);
  }
  {
    AreaBuilder b = SoundArea();  // a busy frame and a bad frame type
    b.EditFrame(2, [](FrameHeader& f) { f.frame_type = 3; });
    b.EditFrame(3, [](FrameHeader& f) { f.frame_type = 7; });
    b.AddBlankIndexRecords(2);
    areas.push_back(b);
  }
  areas.push_back(AreaBuilder());  // an empty area
  return areas;
}

// Lays out one stored message: the encoded header, the body, then a NUL. An empty body therefore
// still leaves one byte after the header. Names and subject too long for their fields are cut by
// snprintf, which keeps the closing NUL.
Bytes StoredMessageBytes(const std::string& from, const std::string& subject,
                         const std::string& body, uint16_t reply_to) {
  sdm::StoredHeader h;
  snprintf(h.from_name, sizeof h.from_name, "%s", from.c_str());
  snprintf(h.to_name, sizeof h.to_name, "%s", "Sysop");
  snprintf(h.subject, sizeof h.subject, "%s", subject.c_str());
  snprintf(h.date_time, sizeof h.date_time, "%s", "07 Mar 94  13:05:22");
  h.orig_net = 250;
  h.orig_node = 1;
  h.dest_net = 104;
  h.dest_node = 2;
  h.reply_to = reply_to;
  h.attribute = 0x0100;
  Bytes bytes(sdm::kStoredHeaderSize);
  sdm::EncodeStoredHeader(h, bytes.data());
  bytes.insert(bytes.end(), body.begin(), body.end());
  bytes.push_back(0);
  return bytes;
}

}  // namespace

std::map<std::string, std::vector<Bytes>> SeedInputs() {
  std::map<std::string, std::vector<Bytes>> seeds;
  // One sound area and five damaged ones give six seeds for each of the three area targets. Only
  // bvfix gets the lastread part.
  std::vector<AreaBuilder> areas = {SoundArea()};
  for (AreaBuilder& b : DamagedAreas()) areas.push_back(b);
  for (const AreaBuilder& b : areas) {
    seeds["native_area"].push_back(AreaInput(b, false));
    seeds["bvinfo"].push_back(AreaInput(b, false));
    seeds["bvfix"].push_back(AreaInput(b, true));
  }

  const std::string kludges =
      "\x01INTL 2:104/2 1:250/1\r\x01" "FMPT 3\r\x01TOPT 4\r\x01MSGID: 1:250/1.3 1a2b\r";
  const Bytes high_water = StoredMessageBytes("-=|\xff" "BrevelMail\xff|=-", "High wadda' mark",
                                              "NOECHO\r\rPlease ignore.\r", 7);
  // Only the second seed has two parts, so the target runs both with and without a high-water
  // message.
  seeds["stored_message"] = {
      StoredMessageBytes("Joe", "Hello", kludges + "Hi there.\r--- \r", 0),
      JoinParts({StoredMessageBytes("Joe", "Echo", "AREA:FOO\r" + kludges + "Text\r", 1), high_water}),
      StoredMessageBytes("Joe", "Empty", "", 0)};

  // Two control texts with mixed line ends (CR, LF and 0x8D), three spellings of a date, an
  // address with a point, and the empty input.
  seeds["control_text"] = {
      ToBytes("\r\n\x01MSGID: 1:2/3 1a2b\r\x01PID: X\rHello\r"),
      ToBytes("AREA:FOO\r\x01INTL 2:250/1 1:104/2\n\x01" "FMPT 3\x8d\x01TOPT 5\r\rText"),
      ToBytes("07 Mar 94  13:05:22"), ToBytes("Mon 7 Mar 94 13:05"), ToBytes("3/7/94 13:05:22"),
      ToBytes("2:250/1.5"), ToBytes("")};
  return seeds;
}

}  // namespace brevel::fuzz
