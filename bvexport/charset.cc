#include "charset.h"

#include <cctype>
#include <cerrno>

namespace brevel::bvexport {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

struct KnownCharset {
  const char* fidonet_name;
  const char* converter_name;
  bool soft_line_ends;
};

// FidoNet names and their usual aliases.  soft_line_ends: what 0x8D is in
// the set.  CP437, CP850, CP865: the soft return of FidoNet editors (the
// letter there, i grave, gives way before a line end).  ISO 8859 and
// CP1252: a control or no character.  CP866 and the other Cyrillic sets,
// CP852, CP1250, the Macintosh set: a letter.  UTF-8: part of a character.
constexpr KnownCharset kKnown[] = {
    {"IBMPC", "CP437", true},
    {"CP437", "CP437", true},
    {"IBM437", "CP437", true},
    {"CP850", "CP850", true},
    {"CP865", "CP865", true},
    {"ASCII", "ASCII", true},
    {"US-ASCII", "ASCII", true},
    {"LATIN-1", "ISO-8859-1", true},
    {"LATIN1", "ISO-8859-1", true},
    {"ISO-8859-1", "ISO-8859-1", true},
    {"LATIN-2", "ISO-8859-2", true},
    {"ISO-8859-2", "ISO-8859-2", true},
    {"LATIN-9", "ISO-8859-15", true},
    {"ISO-8859-15", "ISO-8859-15", true},
    {"ISO-8859-5", "ISO-8859-5", true},
    {"CP1252", "CP1252", true},
    {"CP866", "CP866", false},
    {"+7_FIDO", "CP866", false},
    {"ALT", "CP866", false},
    {"IBM866", "CP866", false},
    {"CP1251", "CP1251", false},
    {"KOI8-R", "KOI8-R", false},
    {"KOI8-U", "KOI8-U", false},
    {"CP852", "CP852", false},
    {"CP1250", "CP1250", false},
    {"MAC", "MACINTOSH", false},
    {"UTF-8", "UTF-8", false},
    {"UTF8", "UTF-8", false},
};

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The length of the well-formed UTF-8 sequence at `at` (Unicode's table of
// well-formed byte sequences: no overlong forms, no surrogates, nothing
// past U+10FFFF), or 0 when none starts there.
size_t WellFormedLength(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<uint8_t>(text[at + i]) : 0x100; };
  const auto in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
  const unsigned b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  unsigned low = 0x80, high = 0xBF;
  if (b0 == 0xE0) low = 0xA0;
  if (b0 == 0xED) high = 0x9F;
  if (in(b0, 0xE0, 0xEF)) return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) low = 0x90;
  if (b0 == 0xF4) high = 0x8F;
  if (in(b0, 0xF0, 0xF4)) {
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Replaces every byte of `text` from `from` on that begins no well-formed
// UTF-8 sequence with U+FFFD; the number replaced.  The system's UTF-8
// decoder lets through forms that no UTF-8 reader takes (code points past
// U+10FFFF, five- and six-byte forms).
uint64_t RepairUtf8(std::string* text, size_t from) {
  uint64_t replaced = 0;
  std::string repaired;
  size_t copied = from;
  for (size_t at = from; at < text->size();) {
    const size_t length = WellFormedLength(*text, at);
    if (length != 0) {
      at += length;
      continue;
    }
    repaired.append(*text, copied, at - copied);
    repaired.append(kReplacement);
    ++replaced;
    copied = ++at;
  }
  if (replaced == 0) return 0;
  repaired.append(*text, copied, std::string::npos);
  text->replace(from, std::string::npos, repaired);
  return replaced;
}

}  // namespace

Charset CharsetFromName(std::string_view name) {
  const std::string upper = Upper(name);
  for (const KnownCharset& known : kKnown) {
    if (upper == known.fidonet_name) return Charset{known.converter_name, known.soft_line_ends};
  }
  return Charset{std::string(name), false};
}

std::string CharsetNameOfKludge(std::string_view kludge) {
  for (std::string_view keyword : {std::string_view("CHRS:"), std::string_view("CHARSET:")}) {
    if (kludge.substr(0, keyword.size()) != keyword) continue;
    size_t at = keyword.size();
    while (at < kludge.size() && IsBlank(kludge[at])) ++at;
    size_t end = at;
    while (end < kludge.size() && !IsBlank(kludge[end])) ++end;
    return std::string(kludge.substr(at, end - at));
  }
  return std::string();
}

Utf8Converter::Utf8Converter(const Charset& charset)
    : charset_(charset), handle_(iconv_open("UTF-8", charset.name.c_str())) {}

Utf8Converter::~Utf8Converter() {
  if (ok()) iconv_close(handle_);
}

void Utf8Converter::Convert(std::string_view bytes, std::string* out) {
  if (bytes.empty()) return;
  const size_t start = out->size();
  iconv(handle_, nullptr, nullptr, nullptr, nullptr);  // a fresh start for every piece
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buffer[4096];
  while (in_left > 0) {
    char* to = buffer;
    size_t to_left = sizeof buffer;
    const size_t result = iconv(handle_, &in, &in_left, &to, &to_left);
    out->append(buffer, static_cast<size_t>(to - buffer));
    if (result != static_cast<size_t>(-1) || errno == E2BIG) continue;
    // EILSEQ: a byte the set has no character for; EINVAL: a sequence cut
    // off at the end of the piece.  Either way one byte gives way.
    out->append(kReplacement);
    ++replaced_;
    ++in;
    --in_left;
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
  }
  char* to = buffer;
  size_t to_left = sizeof buffer;
  iconv(handle_, nullptr, nullptr, &to, &to_left);
  out->append(buffer, static_cast<size_t>(to - buffer));
  replaced_ += RepairUtf8(out, start);
}

Utf8Converter* ConverterSet::For(const Charset& charset) {
  auto found = converters_.find(charset.name);
  if (found == converters_.end()) {
    found = converters_.emplace(charset.name, std::make_unique<Utf8Converter>(charset)).first;
  }
  return found->second->ok() ? found->second.get() : nullptr;
}

uint64_t ConverterSet::replaced() const {
  uint64_t total = 0;
  for (const auto& entry : converters_) total += entry.second->replaced();
  return total;
}

}  // namespace brevel::bvexport
