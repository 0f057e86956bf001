#include "mail_header.h"

namespace brevel::bvexport {

namespace {

constexpr size_t kLineLimit = 78;
// A word without blanks longer than this cannot be folded into the 998
// characters a header line may have.
constexpr size_t kLongestWord = 900;
// Bytes of text in one encoded word: 45 give 60 characters of base64,
// and with "=?UTF-8?B?" and "?=" 72 in all.
constexpr size_t kBytesPerWord = 45;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    }
    out += kBase64[(group >> 18) & 0x3F];
    out += kBase64[(group >> 12) & 0x3F];
    out += n > 1 ? kBase64[(group >> 6) & 0x3F] : '=';
    out += n > 2 ? kBase64[group & 0x3F] : '=';
  }
  return out;
}

bool IsContinuationByte(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Folds "Name: value" at blanks of the value.
std::string Fold(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ':';
  size_t line = out.size();
  size_t at = 0;
  while (at < value.size()) {
    // The next blank-led word: the blank before it stays with it, so that
    // a fold puts the line end in front of the blank.
    size_t end = value.find(' ', at + 1);
    if (end == std::string_view::npos) end = value.size();
    std::string_view word = value.substr(at, end - at);
    if (at == 0) {
      out += ' ';
      ++line;
    } else if (line + word.size() > kLineLimit && line > 1) {
      out += '\n';
      line = 0;
    }
    out += word;
    line += word.size();
    at = end;
  }
  out += '\n';
  return out;
}

}  // namespace

std::string BlankControls(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

bool NeedsEncodedWords(std::string_view text) {
  if (text.find("=?") != std::string_view::npos) return true;
  size_t run = 0;
  for (char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) return true;
    run = c == ' ' ? 0 : run + 1;
    if (run > kLongestWord) return true;
  }
  return false;
}

std::string EncodedWords(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at + kBytesPerWord < text.size() ? at + kBytesPerWord : text.size();
    // Never cut a character: back up to the start of the one that would be.
    while (end < text.size() && end > at + 1 && IsContinuationByte(text[end])) --end;
    if (!out.empty()) out += "\n ";
    out += "=?UTF-8?B?" + Base64(text.substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

std::string QuotedString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string HeaderLine(std::string_view name, std::string_view value) {
  const std::string blanked = BlankControls(value);
  if (!NeedsEncodedWords(blanked)) return Fold(name, blanked);
  return std::string(name) + ": " + EncodedWords(blanked) + "\n";
}

std::string RawHeaderLine(std::string_view name, std::string_view value) {
  return Fold(name, BlankControls(value));
}

}  // namespace brevel::bvexport
