// The job of one run, filled from the configuration file and then only read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarnsift::run {

constexpr std::size_t kMaxPatterns = 100;
constexpr std::size_t kMaxValueLength = 30;

struct RunSettings {
  std::string input_path;                  // FI, as typed
  std::string output_path;                 // FO, as typed
  std::vector<std::string> dump_patterns;  // LD, in file order
  std::vector<std::string> keep_patterns;  // LK, in file order
  bool quiet_mode = false;                 // "/NS"
  bool replace_input = false;              // --replace
  std::string config_path;                 // as typed, or the default name
};

}  // namespace tarnsift::run
