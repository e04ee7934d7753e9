// The command line: leading words that begin with "--" name options; the
// words after them form the command tail, which names the configuration file
// and may end in the quiet switch.
#pragma once

#include <string>
#include <string_view>

namespace tarnsift::run {

inline constexpr std::string_view kDefaultConfigPath = "tarnsift.cfg";

// What the command line asks for before any run starts.
enum class Request {
  kRun,
  kHelp,           // --help: the usage on standard output
  kVersion,        // --version
  kUnknownOption,  // a word beginning with "--" that names no option
};

struct CommandLine {
  Request request = Request::kRun;
  std::string unknown_option;  // as typed, for kUnknownOption
  std::string config_path;     // as typed, or the default name
  bool quiet_mode = false;
  bool replace = false;  // --replace: the trimmed copy takes the input's place
  bool check = false;    // --check: the configuration as read and a dry run, no screen
};

// The words after the program name joined with single blanks.
std::string JoinCommandTail(int argc, const char* const* argv);

// Splits the tail into the configuration path and the "/NS" switch.
CommandLine ParseCommandTail(std::string_view tail);

// The options first, then the rest of the words as the command tail. --help
// and --version win over anything else on the line; the first unknown option
// is named.
CommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace tarnsift::run
