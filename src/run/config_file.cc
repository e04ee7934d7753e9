#include "run/config_file.h"

#include "base/failure.h"
#include "filter/text_line_reader.h"

namespace tarnsift::run {

namespace {

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Characters 4 to 33, with trailing blanks (code 32 only) removed.
std::string_view ValueOf(std::string_view line) {
  if (line.size() <= 3) return {};
  std::string_view value = line.substr(3, kMaxValueLength);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return value;
}

bool ListsHaveRoom(const RunSettings& settings) {
  return settings.dump_patterns.size() < kMaxPatterns &&
         settings.keep_patterns.size() < kMaxPatterns;
}

}  // namespace

void ApplyConfigLine(std::string_view line, RunSettings& settings) {
  if (line.size() < 2) return;
  const char key[2] = {UpperAscii(line[0]), UpperAscii(line[1])};
  const std::string_view value = ValueOf(line);
  if (key[0] == 'F' && key[1] == 'I') {
    settings.input_path = value;
  } else if (key[0] == 'F' && key[1] == 'O') {
    settings.output_path = value;
  } else if (key[0] == 'L' && key[1] == 'D') {
    settings.dump_patterns.emplace_back(value);
  } else if (key[0] == 'L' && key[1] == 'K') {
    settings.keep_patterns.emplace_back(value);
  }
}

void ReadConfigFile(const std::string& path, RunSettings& settings) {
  filter::TextLineReader reader(path, FailureKind::kConfigNotFound);
  std::string line;
  while (ListsHaveRoom(settings) && reader.ReadLine(line)) {
    ApplyConfigLine(line, settings);
  }
}

std::optional<MissingSetting> FindMissingSetting(const RunSettings& settings) {
  if (settings.input_path.empty()) return MissingSetting::kInput;
  if (settings.output_path.empty()) return MissingSetting::kOutput;
  if (settings.dump_patterns.empty()) return MissingSetting::kDump;
  return std::nullopt;
}

}  // namespace tarnsift::run
