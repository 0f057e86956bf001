// AreaBuilder writes native areas byte by byte, without the library, so that
// tests can start from an exact file image: a sound area, or one damaged in
// a chosen way.
//
// The builder is a small model: the BaseHeader, a list of pieces (message
// frames, free frames, orphan frames on no chain, raw garbage) in file
// order, and a few options for the index and lastread files.  Build() turns
// the model into file images; Write() puts them on disk.
//
// What Build() does by itself, the way the library would:
// - Pieces lie back to back from offset 256 unless one is placed with At();
//   the pieces after it follow it.  Holes are filled with zero bytes.
// - The message chain links the message frames in the order they were
//   added, the free chain the free frames, both ways (next_frame and
//   prev_frame), with NULL_FRAME at the ends.
// - Messages get UIDs 1, 2, 3, ... unless one is given; each MessageHeader is
//   stored with ATTR_UID_STORED and stored_uid set to its UID.
// - The BaseHeader gets num_msg = high_msg = number of message frames, the
//   four chain ends, end_frame = the end of the last piece, uid = the largest
//   UID + 1, len 256, sz_bvhdr 28.
// - The index holds one record per message frame in chain order: idxofs =
//   frame offset, umsgid = UID, hash = NameHash of to_name with bit 31 for
//   ATTR_RECEIVED; then any blank records asked for.
//
// Damage is applied on top of that, in this order: EditBase, EditFrame and
// EditIndex callbacks (they see the computed values and may change any
// field), then raw byte patches, then truncation of the file images.
//
//   AreaBuilder b;
//   b.AddMessage(Msg("Joe", "Sysop", "Hello", "Hi there.\r"));
//   size_t k = b.AddMessage(Msg("Sysop", "Joe", "Re: Hello", "Hi.\r"));
//   b.AddFree(300);
//   b.EditFrame(k, [&](FrameHeader& f) { f.next_frame = b.Offset(k); });  // self link
//   b.Write(dir.File("area"));  // area.bvd, area.bvi
//
// Each kind of damage, as a test asks for it (k, j are piece numbers):
//   self link           EditFrame(k, [&](auto& f) { f.next_frame = b.Offset(k); })
//   early chain end     EditFrame(k, [](auto& f) { f.next_frame = 0; })
//   wrong prev link     EditFrame(k, [](auto& f) { f.prev_frame = 0x1234; })
//   looping chain       EditFrame(k, [&](auto& f) { f.next_frame = b.Offset(j); })
//   wrong idxofs        EditIndex(i, [](auto& r) { r.idxofs = 0x400; })
//   short index         KeepIndexRecords(n)
//   high_msg != num_msg EditBase([](auto& h) { h.high_msg = 7; })
//   short BaseHeader    TruncateData(100)
//   frame past end      EditBase([](auto& h) { h.end_frame = 300; })
//   bad id / type       EditFrame(k, [](auto& f) { f.id = 0; f.frame_type = 7; })
//   busy frame          MessageSpec::frame_type = FRAME_TYPE_UPDATE
//   garbage, orphans    AddGarbage(bytes), AddOrphan(message)
//   truncated frame     TruncateData(b.Offset(k) + 40)
#ifndef BREVEL_TESTS_UTIL_AREA_BUILDER_H_
#define BREVEL_TESTS_UTIL_AREA_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "native/bv_format.h"

namespace brevel::testing {

// One message as a test describes it.
struct MessageSpec {
  MessageHeader header{};
  // Control information without its closing NUL: elements each introduced
  // by 0x01.  Empty means none (clen 0); otherwise clen = size + 1.
  std::string control;
  std::string text;
  uint32_t spare = 0;    // frame_length - msg_length, room left unused
  uint32_t uid = 0;      // 0: the next automatic UID
  uint16_t frame_type = native::FRAME_TYPE_MSG;  // FRAME_TYPE_UPDATE for a busy frame
};

// A DosStamp from calendar values (year 1980-2107, month 1-12).
DosStamp MakeStamp(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// The FidoNet date text of a stamp: "DD Mon YY  HH:MM:SS".
std::string FtsDateText(DosStamp stamp);

// A MessageHeader with the names and subject (cut to their fields), written
// and arrived at `written`, and fts_date matching it.  Addresses are zero.
MessageHeader MakeHeader(const std::string& from, const std::string& to, const std::string& subject,
                         DosStamp written = MakeStamp(1995, 6, 1, 12, 0, 0));

// Shorthand for a message with that header and text and no control info.
MessageSpec Msg(const std::string& from, const std::string& to, const std::string& subject,
                const std::string& text);

class AreaBuilder {
 public:
  using BaseEdit = std::function<void(native::BaseHeader&)>;
  using FrameEdit = std::function<void(native::FrameHeader&)>;
  using IndexEdit = std::function<void(native::IndexRecord&)>;

  // Where the next piece goes; the pieces after it follow it.  An offset
  // below the end of the previous piece makes frames overlap (allowed).
  AreaBuilder& At(int32_t offset);

  // Each Add returns the piece number used by Offset() and EditFrame().
  size_t AddMessage(const MessageSpec& message);
  // A free frame: msg_length 0, clen 0, a body of frame_length bytes of
  // `fill` (a killed message keeps its old bytes; any fill will do).
  size_t AddFree(uint32_t frame_length, uint8_t fill = 0);
  // A message frame linked into no chain (its links are NULL_FRAME).
  size_t AddOrphan(const MessageSpec& message);
  // Bytes that are not a frame, between or after frames.
  size_t AddGarbage(const std::vector<uint8_t>& bytes);

  // Damage and overrides, applied after the automatic values.
  void EditBase(BaseEdit edit);
  void EditFrame(size_t piece, FrameEdit edit);
  // Record `i` counted from 0 (message number i + 1).
  void EditIndex(size_t i, IndexEdit edit);
  // Raw bytes at an absolute offset of the data file image.
  void PatchData(size_t offset, const std::vector<uint8_t>& bytes);
  // Cut the data file image to `length` bytes (short header, truncated frame).
  void TruncateData(size_t length);
  // Keep only the first `count` index records (a short index).
  void KeepIndexRecords(size_t count);
  // Blank records (0, 0xFFFFFFFF, 0xFFFFFFFF) behind the real ones.
  void AddBlankIndexRecords(size_t count);
  // Also write a lastread file with these UIDs.
  void SetLastread(const std::vector<uint32_t>& uids);
  // The BaseHeader's base path text (default empty).
  void SetBasePath(const std::string& path);

  // Offset of a piece in the data file.
  int32_t Offset(size_t piece) const;
  // UID that a message piece gets.
  uint32_t Uid(size_t piece) const;
  // The piece of the n-th frame (from 0) of the message or free chain.
  size_t MessagePiece(size_t n) const;
  size_t FreePiece(size_t n) const;

  struct Images {
    std::vector<uint8_t> data;
    std::vector<uint8_t> index;
    std::optional<std::vector<uint8_t>> lastread;
  };
  Images Build() const;
  // Writes base_path + ".bvd", ".bvi" and, with SetLastread, ".bvl".
  void Write(const std::string& base_path) const;

 private:
  enum class Kind { kMessage, kFree, kOrphan, kGarbage };
  struct Piece {
    Kind kind;
    std::optional<int32_t> at;
    MessageSpec message;         // kMessage, kOrphan
    uint32_t free_length = 0;    // kFree
    uint8_t fill = 0;            // kFree
    std::vector<uint8_t> bytes;  // kGarbage
  };
  size_t AddPiece(Piece piece);
  std::vector<int32_t> Layout() const;
  size_t PieceSize(const Piece& piece) const;
  std::vector<uint8_t> Body(const Piece& piece, uint32_t uid) const;
  native::FrameHeader AutoFrameHeader(const Piece& piece) const;
  std::vector<size_t> Chain(Kind kind) const;
  std::vector<uint32_t> Uids() const;  // per piece, 0 for non-messages

  std::vector<Piece> pieces_;
  std::optional<int32_t> next_at_;
  std::string base_path_;
  std::vector<BaseEdit> base_edits_;
  std::vector<std::pair<size_t, FrameEdit>> frame_edits_;
  std::vector<std::pair<size_t, IndexEdit>> index_edits_;
  std::vector<std::pair<size_t, std::vector<uint8_t>>> patches_;
  std::optional<size_t> data_length_;
  std::optional<size_t> index_records_kept_;
  size_t blank_index_records_ = 0;
  std::optional<std::vector<uint32_t>> lastread_;
};

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_UTIL_AREA_BUILDER_H_
