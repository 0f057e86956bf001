// The text of a message as lines of UTF-8.
#ifndef BREVEL_BVEXPORT_TEXT_LINES_H_
#define BREVEL_BVEXPORT_TEXT_LINES_H_

#include <string>
#include <string_view>
#include <vector>

#include "charset.h"

namespace brevel::bvexport {

struct TextLines {
  std::vector<std::string> lines;  // UTF-8, without line ends
  bool last_line_ended = true;     // false when the text's last line has no line end
};

// Splits a message text into lines and converts each to UTF-8.  The text
// ends at its first NUL byte, as a stored message's does.  CR LF, CR and
// LF each end a line.  A 0x8D directly before CR or LF is a soft line end
// and dropped when the converter's charset says so; every other 0x8D is
// text.  An empty text has no lines.
TextLines SplitTextLines(std::string_view text, Utf8Converter* converter);

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_TEXT_LINES_H_
