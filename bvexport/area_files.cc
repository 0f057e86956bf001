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
  // The export takes the place of the name `output` in its directory: it
  // is an area file when that directory is the area's (however it is
  // spelled: "..", an absolute path, a link to the directory) and the
  // name is one of the area's, in any letter case.
  std::string output_dir, output_name;
  platform::SplitPath(output, &output_dir, &output_name);
  std::string area_dir = area, area_name;
  if (area_type != AREA_TYPE_MSG) platform::SplitPath(area, &area_dir, &area_name);
  const platform::FileInfo output_dir_info = platform::GetEnv()->Stat(output_dir);
  const bool same_dir =
      Plain(output_dir) == Plain(area_dir) || output_dir_info.SameFile(platform::GetEnv()->Stat(area_dir));
  if (!same_dir) return false;
  if (area_type == AREA_TYPE_MSG) return platform::MatchPattern("*.msg", output_name);
  for (const char* extension : {".bvd", ".bvi", ".bvl"}) {
    if (Lower(output_name) == Lower(area_name) + extension) return true;
  }
  return false;
}

}  // namespace brevel::bvexport
