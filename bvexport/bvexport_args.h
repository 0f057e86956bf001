// The command line of BVEXPORT:
//
//   bvexport <area> [--type native|msg] [--format mbox|jsonl]
//            [--charset NAME] [--output FILE]
//
// Options may come before or after the area, as "--name value" or
// "--name=value"; "--" ends the options.  --help (-h) and --version are
// answered wherever they stand.
#ifndef BREVEL_BVEXPORT_BVEXPORT_ARGS_H_
#define BREVEL_BVEXPORT_BVEXPORT_ARGS_H_

#include <cstdint>
#include <string>

namespace brevel::bvexport {

enum class Format { kMbox, kJsonl };

struct ExportOptions {
  std::string area;
  uint16_t area_type = 2;  // AREA_TYPE_NATIVE, or AREA_TYPE_MSG for --type msg
  Format format = Format::kMbox;
  std::string charset = "CP437";
  std::string output;  // empty: standard output
};

enum class ArgsAction { kRun, kHelp, kVersion, kRefuse };

// Reads argv[1..argc-1].  kRefuse leaves a one-line reason that names the
// argument in `reason`.
ArgsAction ParseExportArgs(int argc, char** argv, ExportOptions* options, std::string* reason);

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_BVEXPORT_ARGS_H_
