// bv_make_sample <base path>: writes a sound native area of a few FidoNet
// echomail messages for the demo, one of them killed (its frame on the free
// chain, its UID gone from the index).
#include <cstdio>
#include <string>
#include <vector>

#include "util/area_builder.h"

namespace {

using brevel::testing::AreaBuilder;
using brevel::testing::MakeHeader;
using brevel::testing::MakeStamp;
using brevel::testing::MessageSpec;

struct Sample {
  const char* from;
  const char* to;
  const char* subject;
  DosStamp written;
  const char* msgid;
  const char* reply;  // nullptr when the message starts a thread
  const char* body;
};

const char kOrigin[] = "--- Brevel tools 1.11\r * Origin: Harbour Lights BBS (2:280/414)\r";

MessageSpec MakeMessage(const Sample& s) {
  MessageSpec m;
  m.header = MakeHeader(s.from, s.to, s.subject, s.written);
  m.header.orig_addr = NetAddress{2, 280, 414, 0};
  m.header.dest_addr = NetAddress{2, 280, 0, 0};
  // The echo tag line is control information too, kept as an "AREA:" element.
  m.control = std::string("\x01AREA:HARBOUR.CHAT\x01MSGID: ") + s.msgid;
  if (s.reply != nullptr) m.control += std::string("\x01REPLY: ") + s.reply;
  m.control += "\x01PID: Brevel 1.11";
  m.text = std::string(s.body) + kOrigin;
  return m;
}

// The body a message frame holds: MessageHeader, control information, text.
std::vector<uint8_t> MessageBytes(const MessageSpec& m, uint32_t uid) {
  MessageHeader header = m.header;
  header.attributes |= ATTR_UID_STORED;
  header.stored_uid = uid;
  std::vector<uint8_t> bytes(brevel::native::kMessageHeaderSize);
  brevel::native::EncodeMessageHeader(header, bytes.data());
  bytes.insert(bytes.end(), m.control.begin(), m.control.end());
  bytes.push_back(0);
  bytes.insert(bytes.end(), m.text.begin(), m.text.end());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: bv_make_sample <base path>\n");
    return 1;
  }
  const Sample samples[] = {
      {"Anna Lindqvist", "All", "Welcome to Harbour Chat", MakeStamp(1996, 3, 2, 9, 15, 0),
       "2:280/414 31a4c001", nullptr,
       "Hello all,\r\rThis echo is for chatter about the harbour, the boats and the\r"
       "weather.  Please keep it friendly.\r\rAnna\r\r"},
      {"Piet de Boer", "Anna Lindqvist", "Re: Welcome to Harbour Chat", MakeStamp(1996, 3, 2, 18, 40, 12),
       "2:280/414.2 31a4d7e2", "2:280/414 31a4c001",
       "Hi Anna,\r\rGood to see the echo running.  The ferry was late again today.\r\rPiet\r\r"},
      {"Spammer", "All", "CHEAP MODEMS!!!", MakeStamp(1996, 3, 3, 2, 0, 0), "2:280/999 31a50000", nullptr,
       "Buy now!\r\r"},
      {"Tom Hendriks", "All", "Storm warning", MakeStamp(1996, 3, 4, 7, 5, 44), "2:280/414.5 31a6a110",
       nullptr, "The coast guard expects force 9 tonight.  Tie everything down.\r\rTom\r\r"},
      {"Anna Lindqvist", "Tom Hendriks", "Re: Storm warning", MakeStamp(1996, 3, 4, 8, 30, 2),
       "2:280/414 31a6b3c5", "2:280/414.5 31a6a110", "Thanks Tom, the boat is in the shed already.\r\rAnna\r\r"},
      {"Piet de Boer", "Tom Hendriks", "Re: Storm warning", MakeStamp(1996, 3, 4, 12, 1, 30),
       "2:280/414.2 31a6d0a9", "2:280/414.5 31a6a110", "The ferry is not running at all now.\r\rPiet\r\r"},
  };
  constexpr size_t kKilled = 2;  // the spam, killed by the moderator

  AreaBuilder builder;
  uint32_t uid = 0;
  for (size_t i = 0; i < sizeof samples / sizeof samples[0]; ++i) {
    MessageSpec m = MakeMessage(samples[i]);
    ++uid;
    if (i == kKilled) {
      // A killed frame keeps its length and its old bytes; only its header
      // says it is free.
      const std::vector<uint8_t> old_body = MessageBytes(m, uid);
      const size_t frame = builder.AddFree(static_cast<uint32_t>(old_body.size()));
      builder.PatchData(static_cast<size_t>(builder.Offset(frame)) + brevel::native::kFrameHeaderSize, old_body);
      continue;
    }
    m.uid = uid;
    if (i == 1) m.header.attributes |= ATTR_RECEIVED;
    if (i == 4) m.spare = 64;  // written into a larger frame taken from the free chain
    builder.AddMessage(m);
  }
  builder.EditBase([](brevel::native::BaseHeader& h) { h.high_water = 4; });
  builder.SetLastread({2, 0, 6});
  builder.Write(argv[1]);
  std::printf("Sample area written to %s.bvd / .bvi / .bvl\n", argv[1]);
  return 0;
}
