#include "area_names.h"

namespace brevel::bvfix {
namespace {

// Every name of the run is a base name plus ".bvd", ".bvi", ".bvl", ".xxd",
// ".xxi" or ".xxl": four bytes.
constexpr size_t kExtensionLength = 4;

bool FitsNameBuffer(const std::string& base) {
  return base.size() + kExtensionLength < kNameBufferSize;
}

// The argument without its extension: cut at the last '.' when that '.'
// belongs to the last path component ('/' and '\' separate directories).
std::string CutExtension(const std::string& argument) {
  const size_t dot = argument.rfind('.');
  if (dot == std::string::npos) return argument;
  const size_t separator = argument.find_last_of("/\\");
  if (separator != std::string::npos && dot < separator) return argument;
  return argument.substr(0, dot);
}

// Everything up to and including the last '\', '/' or ':'.
std::string DirectoryPart(const std::string& name) {
  const size_t end = name.find_last_of("/\\:");
  return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

}  // namespace

bool DeriveAreaNames(const std::string& argument, AreaNames* names) {
  names->area = CutExtension(argument);
  names->data_file = AreaFile(names->area, ".bvd");
  names->repair_path = DirectoryPart(names->area) + "$BVFIXED";
  return FitsNameBuffer(names->area) && FitsNameBuffer(names->repair_path);
}

}  // namespace brevel::bvfix
