/*
 * Decides by spelling whether an output path falls on a file of an area. Both paths go through the
 * same normalising step first, so that plain string comparison is enough afterwards.
 */
#include "area_files.h"

#include <vector>

#include "core/brevel.h"
#include "platform/env.h"

namespace brevel::bvexport {

namespace {

std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The path in lower case with "." and empty steps taken out: "./a//b/" is
// "a/b", "/x/./y" is "/x/y".
std::string Plain(const std::string& path) {
  // The leading slash is kept apart from the steps, so "/a" and "a" stay different.
  std::string out = !path.empty() && path[0] == '/' ? "/" : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string step = path.substr(start, end - start);
    if (!step.empty() && step != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += step;
    }
    start = end + 1;
  }
  return Lower(out);
}

}  // namespace

bool IsAreaFile(const std::string& output, const std::string& area, uint16_t area_type) {
  const std::string target = Plain(output);
  if (area_type == AREA_TYPE_MSG) {
    std::string dir, name;
    platform::SplitPath(target, &dir, &name);
    // The pattern can be in lower case because target already is.
    return Plain(dir) == Plain(area) && platform::MatchPattern("*.msg", name);
  }
  const std::string base = Plain(area);
  // With area "Mail/Foo", the output "./mail/FOO.bvi" becomes "mail/foo.bvi" and matches.
  for (const char* extension : {".bvd", ".bvi", ".bvl"}) {
    if (target == base + extension) return true;
  }
  return false;
}

}  // namespace brevel::bvexport
