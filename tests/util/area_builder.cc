/*
 * Records a model of an area as pieces, edits and options, and turns it into file bytes only when
 * Build() runs. The Add methods and the setters just store what they are given; offsets, UIDs and
 * links are worked out afresh from the pieces whenever they are asked for. A piece's offset and
 * UID depend only on itself and the pieces before it, so they hold while more are added. Build()
 * lays out the pieces, links and edits the headers, writes the data image, patches and cuts it,
 * then makes the index. It changes nothing in the builder, so it can be called again and runs the
 * stored callbacks each time.
 */
#include "util/area_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/coding.h"
#include "util/temp_dir.h"

namespace brevel::testing {

using native::BaseHeader;
using native::FrameHeader;
using native::IndexRecord;

namespace {

// Copies at most size - 1 characters over a zeroed field, so the last byte stays NUL: a
// 25-character text in a 20-byte field keeps 19. The size must be at least 1.
void CopyField(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// kSize must be the exact number of bytes that encode writes. It cannot be deduced from the
// arguments, so callers spell it out.
template <typename Record, size_t kSize>
void AppendEncoded(std::vector<uint8_t>* out, const Record& record,
                   void (*encode)(const Record&, uint8_t*)) {
  uint8_t bytes[kSize];
  encode(record, bytes);
  out->insert(out->end(), bytes, bytes + kSize);
}

}  // namespace

DosStamp MakeStamp(int year, int month, int day, int hour, int minute, int second) {
  DosStamp s;
  // The day takes bits 0-4, the month bits 5-8 and the years since 1980 the bits above. 2 March
  // 1996 gives 2 | 96 | 8192 = 0x2062.
  s.date = static_cast<uint16_t>(day | (month << 5) | ((year - 1980) << 9));
  // Seconds are stored in steps of two, so an odd second is rounded down: 45 comes back as 44.
  // 18:40:12 gives 6 | 1280 | 36864 = 0x9506.
  s.time = static_cast<uint16_t>((second / 2) | (minute << 5) | (hour << 11));
  return s;
}

std::string FtsDateText(DosStamp stamp) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int day = stamp.date & 0x1F;
  const int month = (stamp.date >> 5) & 0x0F;
  const int year = 1980 + (stamp.date >> 9);
  char text[32];
  // A month of 0 or 13-15 fits the bit field but not the table, so it prints as "Jan". Each number
  // has two digits at most, which makes the text 19 characters long.
  std::snprintf(text, sizeof text, "%02d %s %02d  %02d:%02d:%02d", day,
                kMonths[(month >= 1 && month <= 12) ? month - 1 : 0], year % 100, stamp.time >> 11,
                (stamp.time >> 5) & 0x3F, (stamp.time & 0x1F) * 2);
  return text;
}

MessageHeader MakeHeader(const std::string& from, const std::string& to, const std::string& subject,
                         DosStamp written) {
  MessageHeader h;
  // Fields not set below, such as the attributes and addresses, must start at zero and not with
  // stray stack bytes.
  std::memset(&h, 0, sizeof h);
  CopyField(h.from_name, sizeof h.from_name, from);
  CopyField(h.to_name, sizeof h.to_name, to);
  CopyField(h.subject, sizeof h.subject, subject);
  h.written_at = written;
  h.arrived_at = written;
  CopyField(h.fts_date, sizeof h.fts_date, FtsDateText(written));
  return h;
}

MessageSpec Msg(const std::string& from, const std::string& to, const std::string& subject,
                const std::string& text) {
  MessageSpec m;
  m.header = MakeHeader(from, to, subject);
  m.text = text;
  return m;
}

// The offset waits in next_at_ for the next Add call, as in b.At(0x400).AddFree(300).
AreaBuilder& AreaBuilder::At(int32_t offset) {
  next_at_ = offset;
  return *this;
}

size_t AreaBuilder::AddPiece(Piece piece) {
  piece.at = next_at_;
  // Cleared so that the offset places one piece only; later pieces simply follow on.
  next_at_.reset();
  pieces_.push_back(std::move(piece));
  return pieces_.size() - 1;
}

size_t AreaBuilder::AddMessage(const MessageSpec& message) {
  Piece p{Kind::kMessage, {}, message, 0, 0, {}};
  return AddPiece(std::move(p));
}

size_t AreaBuilder::AddFree(uint32_t frame_length, uint8_t fill) {
  Piece p{Kind::kFree, {}, {}, frame_length, fill, {}};
  return AddPiece(std::move(p));
}

size_t AreaBuilder::AddOrphan(const MessageSpec& message) {
  Piece p{Kind::kOrphan, {}, message, 0, 0, {}};
  return AddPiece(std::move(p));
}

size_t AreaBuilder::AddGarbage(const std::vector<uint8_t>& bytes) {
  Piece p{Kind::kGarbage, {}, {}, 0, 0, bytes};
  return AddPiece(std::move(p));
}

void AreaBuilder::EditBase(BaseEdit edit) { base_edits_.push_back(std::move(edit)); }

// The piece must already be added. Garbage is refused because it has no header to edit. The
// callback itself runs later, in Build().
void AreaBuilder::EditFrame(size_t piece, FrameEdit edit) {
  if (piece >= pieces_.size() || pieces_[piece].kind == Kind::kGarbage) {
    throw std::invalid_argument("EditFrame: not a frame");
  }
  frame_edits_.emplace_back(piece, std::move(edit));
}

// The record number is not checked here, since messages may still be added; Build() throws
// std::out_of_range if there is no such record.
void AreaBuilder::EditIndex(size_t i, IndexEdit edit) { index_edits_.emplace_back(i, std::move(edit)); }

void AreaBuilder::PatchData(size_t offset, const std::vector<uint8_t>& bytes) {
  patches_.emplace_back(offset, bytes);
}

void AreaBuilder::TruncateData(size_t length) { data_length_ = length; }

void AreaBuilder::KeepIndexRecords(size_t count) { index_records_kept_ = count; }

// Repeated calls add up, whereas a second KeepIndexRecords() or TruncateData() replaces the first.
void AreaBuilder::AddBlankIndexRecords(size_t count) { blank_index_records_ += count; }

void AreaBuilder::SetLastread(const std::vector<uint32_t>& uids) { lastread_ = uids; }

void AreaBuilder::SetBasePath(const std::string& path) { base_path_ = path; }

// Uses the automatic length and not an edited one, so an EditFrame() that changes frame_length
// damages the header without moving the pieces behind it.
size_t AreaBuilder::PieceSize(const Piece& piece) const {
  return piece.kind == Kind::kGarbage ? piece.bytes.size()
                                      : native::kFrameHeaderSize + AutoFrameHeader(piece).frame_length;
}

std::vector<int32_t> AreaBuilder::Layout() const {
  std::vector<int32_t> offsets;
  int64_t position = native::kBaseHeaderSize;
  for (const Piece& p : pieces_) {
    // A placed piece moves the running position too. Without At(), a free frame of 300 bytes at
    // 256 puts the next piece at 256 + 28 + 300 = 584.
    if (p.at) position = *p.at;
    offsets.push_back(static_cast<int32_t>(position));
    position += static_cast<int64_t>(PieceSize(p));
  }
  return offsets;
}

int32_t AreaBuilder::Offset(size_t piece) const { return Layout().at(piece); }

std::vector<uint32_t> AreaBuilder::Uids() const {
  std::vector<uint32_t> uids(pieces_.size(), 0);
  uint32_t last = 0;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& p = pieces_[i];
    if (p.kind == Kind::kOrphan) uids[i] = p.message.uid;
    if (p.kind != Kind::kMessage) continue;
    // Counting goes on from the previous message's UID, given or automatic: specs with 0, 10, 0
    // get 1, 10, 11. Orphans keep the UID in their spec, even 0, and do not move the count.
    uids[i] = p.message.uid != 0 ? p.message.uid : last + 1;
    last = uids[i];
  }
  return uids;
}

uint32_t AreaBuilder::Uid(size_t piece) const {
  const Kind kind = pieces_.at(piece).kind;
  if (kind != Kind::kMessage && kind != Kind::kOrphan) throw std::invalid_argument("Uid: not a message");
  return Uids()[piece];
}

// The order is that of adding, not of file offset, so with At() a chain can run backwards through
// the file.
std::vector<size_t> AreaBuilder::Chain(Kind kind) const {
  std::vector<size_t> chain;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    if (pieces_[i].kind == kind) chain.push_back(i);
  }
  return chain;
}

size_t AreaBuilder::MessagePiece(size_t n) const { return Chain(Kind::kMessage).at(n); }

size_t AreaBuilder::FreePiece(size_t n) const { return Chain(Kind::kFree).at(n); }

// Gives lengths and type only. The links need the offsets of the neighbours, so Build() sets them,
// and just for frames on a chain.
FrameHeader AreaBuilder::AutoFrameHeader(const Piece& piece) const {
  FrameHeader f;
  if (piece.kind == Kind::kFree) {
    f.frame_length = piece.free_length;
    f.msg_length = 0;
    f.clen = 0;
    f.frame_type = native::FRAME_TYPE_FREE;
    return f;
  }
  const MessageSpec& m = piece.message;
  // The closing NUL counts: 40 bytes of control information give clen 41. With 100 bytes of text
  // msg_length is then 238 + 41 + 100 = 379, and a spare of 64 makes frame_length 443.
  f.clen = m.control.empty() ? 0 : static_cast<uint32_t>(m.control.size() + 1);
  f.msg_length = static_cast<uint32_t>(native::kMessageHeaderSize + f.clen + m.text.size());
  f.frame_length = f.msg_length + m.spare;
  f.frame_type = m.frame_type;
  return f;
}

std::vector<uint8_t> AreaBuilder::Body(const Piece& piece, uint32_t uid) const {
  const FrameHeader f = AutoFrameHeader(piece);
  if (piece.kind == Kind::kFree) return std::vector<uint8_t>(f.frame_length, piece.fill);
  const MessageSpec& m = piece.message;
  MessageHeader header = m.header;
  if (uid != 0) {
    header.attributes |= ATTR_UID_STORED;
    header.stored_uid = uid;
  } else {
    // Reached by an orphan without a UID. The flag is cleared even if the spec's header had it, so
    // that it does not vouch for a UID of 0.
    header.attributes &= ~static_cast<uint32_t>(ATTR_UID_STORED);
    header.stored_uid = 0;
  }
  std::vector<uint8_t> body(native::kMessageHeaderSize);
  native::EncodeMessageHeader(header, body.data());
  if (f.clen != 0) {
    body.insert(body.end(), m.control.begin(), m.control.end());
    body.push_back(0);
  }
  body.insert(body.end(), m.text.begin(), m.text.end());
  // The spare room is zero-filled, making the body exactly frame_length bytes long.
  body.resize(f.frame_length, 0);
  return body;
}

AreaBuilder::Images AreaBuilder::Build() const {
  const std::vector<int32_t> offsets = Layout();
  const std::vector<size_t> messages = Chain(Kind::kMessage);
  const std::vector<size_t> frees = Chain(Kind::kFree);
  const std::vector<uint32_t> uids = Uids();

  // Frame headers with the automatic links.
  std::vector<FrameHeader> headers(pieces_.size());
  // The slot of a garbage piece stays unused, which keeps headers indexed by piece number.
  for (size_t i = 0; i < pieces_.size(); ++i) {
    if (pieces_[i].kind != Kind::kGarbage) headers[i] = AutoFrameHeader(pieces_[i]);
  }
  for (const std::vector<size_t>* chain : {&messages, &frees}) {
    for (size_t n = 0; n < chain->size(); ++n) {
      FrameHeader& f = headers[(*chain)[n]];
      f.prev_frame = n == 0 ? native::NULL_FRAME : offsets[(*chain)[n - 1]];
      f.next_frame = n + 1 == chain->size() ? native::NULL_FRAME : offsets[(*chain)[n + 1]];
    }
  }
  // Runs after linking so that callbacks see the final links and can override them. The BaseHeader
  // below is computed from the offsets, so edited links do not reach it.
  for (const auto& [piece, edit] : frame_edits_) edit(headers[piece]);

  int64_t end = native::kBaseHeaderSize;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    // The maximum is needed because At() can place the last piece before an earlier one.
    end = std::max<int64_t>(end, offsets[i] + static_cast<int64_t>(PieceSize(pieces_[i])));
  }

  BaseHeader base = native::NewAreaBaseHeader(base_path_.c_str());
  base.num_msg = static_cast<uint32_t>(messages.size());
  base.high_msg = base.num_msg;
  uint32_t highest_uid = 0;
  // UIDs given by hand may go down, so the last one is not enough: 1, 10, 4 makes the next UID 11.
  // Orphans are left out.
  for (size_t m : messages) highest_uid = std::max(highest_uid, uids[m]);
  base.uid = highest_uid + 1;
  base.begin_frame = messages.empty() ? native::NULL_FRAME : offsets[messages.front()];
  base.last_frame = messages.empty() ? native::NULL_FRAME : offsets[messages.back()];
  base.free_frame = frees.empty() ? native::NULL_FRAME : offsets[frees.front()];
  base.last_free_frame = frees.empty() ? native::NULL_FRAME : offsets[frees.back()];
  base.end_frame = static_cast<int32_t>(end);
  // The image size below comes from the local end, so changing end_frame here leaves the file
  // length as it is.
  for (const BaseEdit& edit : base_edits_) edit(base);

  Images images;
  images.data.assign(static_cast<size_t>(end), 0);
  native::EncodeBaseHeader(base, images.data.data());
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& p = pieces_[i];
    std::vector<uint8_t> bytes;
    if (p.kind == Kind::kGarbage) {
      bytes = p.bytes;
    } else {
      AppendEncoded<FrameHeader, native::kFrameHeaderSize>(&bytes, headers[i], native::EncodeFrameHeader);
      const std::vector<uint8_t> body = Body(p, uids[i]);
      bytes.insert(bytes.end(), body.begin(), body.end());
    }
    // At() takes a signed offset, and a negative one would write before the buffer. Where pieces
    // overlap, the one added later wins.
    if (offsets[i] < 0) throw std::invalid_argument("AreaBuilder: negative offset");
    std::copy(bytes.begin(), bytes.end(), images.data.begin() + offsets[i]);
  }
  for (const auto& [offset, bytes] : patches_) {
    // A patch may reach past the end; the image then grows, with zeros in the gap.
    if (images.data.size() < offset + bytes.size()) images.data.resize(offset + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), images.data.begin() + static_cast<ptrdiff_t>(offset));
  }
  // Comes after the patches, so it also cuts what they added. A length beyond the end pads with
  // zeros.
  if (data_length_) images.data.resize(*data_length_, 0);

  std::vector<IndexRecord> records;
  for (size_t m : messages) {
    const MessageHeader& h = pieces_[m].message.header;
    // Built from the model and not from the image, so frame edits and data patches leave the index
    // untouched.
    records.push_back(IndexRecord{offsets[m], uids[m], native::IndexHash(h)});
  }
  for (const auto& [i, edit] : index_edits_) edit(records.at(i));
  // Cutting follows the edits, so a record can be edited and then dropped. Blanks come last: 3
  // messages, 1 kept and 2 blanks give 3 records.
  if (index_records_kept_ && *index_records_kept_ < records.size()) records.resize(*index_records_kept_);
  for (size_t i = 0; i < blank_index_records_; ++i) records.push_back(native::BlankIndexRecord());
  for (const IndexRecord& r : records) {
    AppendEncoded<IndexRecord, native::kIndexRecordSize>(&images.index, r, native::EncodeIndexRecord);
  }

  // An empty UID list still yields an empty lastread image; without SetLastread() there is none.
  if (lastread_) {
    images.lastread.emplace();
    for (uint32_t uid : *lastread_) {
      uint8_t bytes[4];
      EncodeU32(bytes, uid);
      images.lastread->insert(images.lastread->end(), bytes, bytes + 4);
    }
  }
  return images;
}

// Without SetLastread(), a .bvl file already at this path is left alone.
void AreaBuilder::Write(const std::string& base_path) const {
  const Images images = Build();
  WriteFileBytes(base_path + ".bvd", images.data);
  WriteFileBytes(base_path + ".bvi", images.index);
  if (images.lastread) WriteFileBytes(base_path + ".bvl", *images.lastread);
}

}  // namespace brevel::testing
