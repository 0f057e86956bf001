/*
 * Reads the command line in one pass that goes on after an error and picks the action only at the
 * end. That is how a help or version request wins over a bad argument standing before it.
 * TakeValue moves the loop's index when a value is an argument of its own. Options are stored as
 * they are met, so a repeated one takes the later value, and a refused command line may leave some
 * of them set.
 */
#include "bvexport_args.h"

#include <string_view>

#include "core/brevel.h"

namespace brevel::bvexport {

namespace {

// Takes the value of option `name` from "--name=value" or from the next
// argument; false with a reason when there is none.
bool TakeValue(std::string_view arg, std::string_view name, int argc, char** argv, int* i, std::string* value,
               std::string* reason) {
  // IsOption has matched already, so a longer argument has '=' right after the name: "--type=msg"
  // has a name of 6 characters and its value starts at 7.
  if (arg.size() > name.size()) {
    *value = std::string(arg.substr(name.size() + 1));
  } else if (*i + 1 < argc) {
    *value = argv[++*i];
  } else {
    *reason = "option '" + std::string(name) + "' needs a value";
    return false;
  }
  // This catches "--output=" as well as an empty next argument. Let through, an empty output would
  // mean standard output.
  if (value->empty()) {
    *reason = "option '" + std::string(name) + "' needs a value";
    return false;
  }
  return true;
}

// Whether `arg` is option `name`, alone or as "name=value".
bool IsOption(std::string_view arg, std::string_view name) {
  // The character after the name is checked so that "--types" is not taken for "--type". The size
  // test before it keeps the index in range.
  return arg.substr(0, name.size()) == name && (arg.size() == name.size() || arg[name.size()] == '=');
}

}  // namespace

ArgsAction ParseExportArgs(int argc, char** argv, ExportOptions* options, std::string* reason) {
  bool help = false;
  bool version = false;
  bool options_ended = false;
  std::string refused;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string value;
    std::string why;
    if (!options_ended && (arg == "--help" || arg == "-h")) {
      help = true;
    } else if (!options_ended && arg == "--version") {
      version = true;
    } else if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && IsOption(arg, "--type")) {
      if (TakeValue(arg, "--type", argc, argv, &i, &value, &why)) {
        if (value == "native") {
          options->area_type = AREA_TYPE_NATIVE;
        } else if (value == "msg") {
          options->area_type = AREA_TYPE_MSG;
        } else {
          why = "unknown area type '" + value + "' (native or msg)";
        }
      }
    } else if (!options_ended && IsOption(arg, "--format")) {
      if (TakeValue(arg, "--format", argc, argv, &i, &value, &why)) {
        if (value == "mbox") {
          options->format = Format::kMbox;
        } else if (value == "jsonl") {
          options->format = Format::kJsonl;
        } else {
          why = "unknown format '" + value + "' (mbox or jsonl)";
        }
      }
    } else if (!options_ended && IsOption(arg, "--charset")) {
      if (TakeValue(arg, "--charset", argc, argv, &i, &value, &why)) options->charset = value;
    } else if (!options_ended && IsOption(arg, "--output")) {
      // A lone "-" is too short to be an option and falls through to the area name, as does
      // everything after "--".
      if (TakeValue(arg, "--output", argc, argv, &i, &value, &why)) options->output = value;
    } else if (!options_ended && arg.size() > 1 && arg[0] == '-') {
      why = "unknown option '" + std::string(arg) + "'";
    } else if (options->area.empty()) {
      if (arg.empty()) {
        why = "the area name is empty";
      } else {
        options->area = std::string(arg);
      }
    } else {
      why = "surplus argument '" + std::string(arg) + "'";
    }
    // Only the first complaint is kept; later ones may merely follow from it.
    if (refused.empty() && !why.empty()) refused = why;
  }
  if (help) return ArgsAction::kHelp;
  if (version) return ArgsAction::kVersion;
  // A missing area is reported only when nothing else was wrong.
  if (refused.empty() && options->area.empty()) refused = "no area named";
  if (!refused.empty()) {
    *reason = refused;
    return ArgsAction::kRefuse;
  }
  return ArgsAction::kRun;
}

}  // namespace brevel::bvexport
