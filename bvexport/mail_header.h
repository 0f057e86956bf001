// Header fields of an Internet message: words encoded for non-ASCII text,
// quoted strings and folded lines.
#ifndef BREVEL_BVEXPORT_MAIL_HEADER_H_
#define BREVEL_BVEXPORT_MAIL_HEADER_H_

#include <string>
#include <string_view>

namespace brevel::bvexport {

// `text` (UTF-8) with every control character, line ends included, made a
// blank: a header field holds one line.
std::string BlankControls(std::string_view text);

// Whether `text` must go into encoded words to stand in a header: it
// holds non-ASCII characters, something an encoded word could be mistaken
// for ("=?"), or a run without blanks too long for a line.
bool NeedsEncodedWords(std::string_view text);

// `text` (UTF-8) as encoded words ("=?UTF-8?B?...?="), each at most 75
// characters and cut only between characters, separated by a folding
// line end.
std::string EncodedWords(std::string_view text);

// A quoted string: `text` in double quotes, '"' and '\' escaped.
std::string QuotedString(std::string_view text);

// "Name: value" with controls blanked, encoded words where needed, and
// folded at blanks so that lines stay within 78 characters where the
// value allows; ends in a line end.
std::string HeaderLine(std::string_view name, std::string_view value);

// The same for a value that is already in header form (addresses, dates,
// identifiers): only folded.
std::string RawHeaderLine(std::string_view name, std::string_view value);

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_MAIL_HEADER_H_
