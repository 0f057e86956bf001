/*
 * Scans a message text for line ends and converts each line on its own, so that no CR or LF
 * reaches the converter.
 */
#include "text_lines.h"

namespace brevel::bvexport {

namespace {

constexpr char kSoftLineEnd = '\x8D';

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

TextLines SplitTextLines(std::string_view text, Utf8Converter* converter) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  const bool drop_soft = converter->charset().soft_line_ends;
  TextLines result;
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (!IsLineEnd(text[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    if (drop_soft && end > start && text[end - 1] == kSoftLineEnd) --end;
    result.lines.push_back(converter->Convert(text.substr(start, end - start)));
    // CR LF is stepped over as one end, so "a\r\n\r\nb" gives "a", "" and "b"; LF CR counts as
    // two.
    pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    start = pos;
  }
  // A text that closes with a line end leaves nothing here, so no empty last line is added.
  if (start < text.size()) {
    result.lines.push_back(converter->Convert(text.substr(start)));
    result.last_line_ended = false;
  }
  return result;
}

}  // namespace brevel::bvexport
