// The command line: the words after the program name form the command tail,
// which names the configuration file and may end in the quiet switch.
#pragma once

#include <string>
#include <string_view>

namespace tarnsift::run {

inline constexpr std::string_view kDefaultConfigPath = "tarnsift.cfg";

struct CommandLine {
  std::string config_path;  // as typed, or the default name
  bool quiet_mode = false;
};

// The words after the program name joined with single blanks.
std::string JoinCommandTail(int argc, const char* const* argv);

// Splits the tail into the configuration path and the "/NS" switch.
CommandLine ParseCommandTail(std::string_view tail);

}  // namespace tarnsift::run
