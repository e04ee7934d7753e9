// Arbitrary bytes as a configuration file: the reader either fills exactly
// the settings a plain reading of the file gives, or raises a Failure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "fuzz_support.h"
#include "run/config_file.h"
#include "run/run_settings.h"

namespace tarnsift::fuzz {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void ApplyReferenceLine(const std::string& line, run::RunSettings& settings) {
  if (line.size() < 2) return;
  std::string value = line.size() > 3 ? line.substr(3, run::kMaxValueLength) : "";
  while (!value.empty() && value.back() == ' ') value.pop_back();
  const std::string key{Upper(line[0]), Upper(line[1])};
  if (key == "FI") settings.input_path = value;
  if (key == "FO") settings.output_path = value;
  if (key == "LD") settings.dump_patterns.push_back(value);
  if (key == "LK") settings.keep_patterns.push_back(value);
}

// The settings the file gives, or nothing when its reading must fail.
std::optional<run::RunSettings> ReferenceSettings(std::string_view bytes) {
  const ReferenceLines split = SplitReferenceLines(bytes);
  run::RunSettings settings;
  for (std::size_t i = 0;; ++i) {
    if (settings.dump_patterns.size() >= run::kMaxPatterns ||
        settings.keep_patterns.size() >= run::kMaxPatterns) {
      return settings;
    }
    if (i == split.lines.size()) {
      if (split.too_long_next) return std::nullopt;
      return settings;
    }
    ApplyReferenceLine(split.lines[i], settings);
  }
}

std::optional<run::MissingSetting> ReferenceMissing(const run::RunSettings& settings) {
  if (settings.input_path.empty()) return run::MissingSetting::kInput;
  if (settings.output_path.empty()) return run::MissingSetting::kOutput;
  if (settings.dump_patterns.empty()) return run::MissingSetting::kDump;
  return std::nullopt;
}

}  // namespace
}  // namespace tarnsift::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnsift;
  using fuzz::Require;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::ScratchPath("config");
  fuzz::WriteWholeFile(path, bytes);

  const std::optional<run::RunSettings> expected = fuzz::ReferenceSettings(bytes);
  run::RunSettings settings;
  try {
    run::ReadConfigFile(path, settings);
  } catch (const Failure& failure) {
    Require(!expected.has_value(), "the configuration reader failed on a readable file");
    Require(failure.kind() == FailureKind::kIllegalFunctionCall, "wrong failure for a long line");
    return 0;
  }
  Require(expected.has_value(), "a line past the limit was read without a failure");
  Require(settings.input_path == expected->input_path, "input path differs");
  Require(settings.output_path == expected->output_path, "output path differs");
  Require(settings.dump_patterns == expected->dump_patterns, "dump patterns differ");
  Require(settings.keep_patterns == expected->keep_patterns, "keep patterns differ");
  Require(!settings.quiet_mode, "the configuration file set quiet mode");
  Require(run::FindMissingSetting(settings) == fuzz::ReferenceMissing(settings),
          "the missing setting differs");
  return 0;
}
