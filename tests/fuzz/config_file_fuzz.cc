// Arbitrary bytes as a configuration file: the reader either fills exactly
// the settings a plain reading of the file gives, or raises the failure that
// reading must end in (an overlong line, an FI or FO path past its field).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/line_limit.h"
#include "base/stop.h"
#include "fuzz_support.h"
#include "run/config_file.h"
#include "run/run_settings.h"
#include "support/reference_rules.h"

namespace tarnsift::fuzz {
namespace {

using test_support::DataBeforeEnd;
using test_support::ReferenceLines;

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The configuration's own line rules: a leading byte-order mark skipped, the
// data cut at 1Ah, zero bytes dropped, and CR LF, CR or LF ending a line.
ReferenceLines SplitConfigLines(std::string_view bytes) {
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  const std::string data = DataBeforeEnd(bytes);
  ReferenceLines result;
  std::size_t i = 0;
  while (i < data.size()) {
    std::string line;
    while (i < data.size()) {
      const char c = data[i++];
      if (c == '\r' && i < data.size() && data[i] == '\n') ++i;
      if (c == '\r' || c == '\n') break;
      line.push_back(c);
    }
    if (line.size() > kMaxLineLength) {
      result.too_long_next = true;
      break;
    }
    result.lines.push_back(std::move(line));
  }
  return result;
}

std::string WithoutTrailingBlanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// False when the line is an FI or FO line whose path is too long to read.
bool ApplyReferenceLine(const std::string& line, run::RunSettings& settings) {
  if (line.size() < 2) return true;
  const std::string whole = line.size() > 3 ? line.substr(3) : "";
  const std::string value = WithoutTrailingBlanks(whole.substr(0, run::kMaxValueLength));
  const std::string key{Upper(line[0]), Upper(line[1])};
  if ((key == "FI" || key == "FO") && WithoutTrailingBlanks(whole).size() > run::kMaxValueLength) {
    return false;
  }
  if (key == "FI") settings.input_path = value;
  if (key == "FO") settings.output_path = value;
  if (key == "LD") settings.dump_patterns.push_back(value);
  if (key == "LK") settings.keep_patterns.push_back(value);
  return true;
}

// The settings the file gives, or the failure its reading must end in.
struct Reference {
  run::RunSettings settings;
  std::optional<FailureKind> failure;
};

Reference ReferenceSettings(std::string_view bytes) {
  const ReferenceLines split = SplitConfigLines(bytes);
  Reference reference;
  run::RunSettings& settings = reference.settings;
  for (std::size_t i = 0;; ++i) {
    if (settings.dump_patterns.size() >= run::kMaxPatterns ||
        settings.keep_patterns.size() >= run::kMaxPatterns) {
      return reference;
    }
    if (i == split.lines.size()) {
      if (split.too_long_next) reference.failure = FailureKind::kConfigLineTooLong;
      return reference;
    }
    if (!ApplyReferenceLine(split.lines[i], settings)) {
      reference.failure = FailureKind::kConfigPathTooLong;
      return reference;
    }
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

  const fuzz::Reference reference = fuzz::ReferenceSettings(bytes);
  const run::RunSettings* expected = &reference.settings;
  run::RunSettings settings;
  try {
    run::ReadConfigFile(path, settings);
  } catch (const Failure& failure) {
    Require(reference.failure.has_value(), "the configuration reader failed on a readable file");
    Require(failure.kind() == *reference.failure, "wrong failure for a long line or path");
    return 0;
  }
  Require(!reference.failure.has_value(), "a line or path past its limit was read");
  // Taking notes reads the same settings, and nothing past a full list fails.
  run::RunSettings noted;
  run::ConfigNotes notes;
  run::ReadConfigFile(path, noted, Stop::Never(), &notes);
  Require(noted.input_path == settings.input_path && noted.output_path == settings.output_path &&
              noted.dump_patterns == settings.dump_patterns &&
              noted.keep_patterns == settings.keep_patterns,
          "the settings differ when notes are taken");
  Require(notes.entries.size() >= settings.dump_patterns.size() + settings.keep_patterns.size(),
          "a pattern read without its note");
  for (const run::ConfigNotes::Entry& entry : notes.entries) {
    for (const char c : run::VisibleValue(entry.value)) {
      Require(static_cast<unsigned char>(c) >= 0x20 && c != '\x7f', "a control character shown");
    }
  }
  for (std::size_t i = 1; i < notes.warnings.size(); ++i) {
    Require(notes.warnings[i - 1].line <= notes.warnings[i].line, "warnings out of file order");
  }
  Require(settings.input_path == expected->input_path, "input path differs");
  Require(settings.output_path == expected->output_path, "output path differs");
  Require(settings.dump_patterns == expected->dump_patterns, "dump patterns differ");
  Require(settings.keep_patterns == expected->keep_patterns, "keep patterns differ");
  Require(!settings.quiet_mode, "the configuration file set quiet mode");
  Require(run::FindMissingSetting(settings) == fuzz::ReferenceMissing(settings),
          "the missing setting differs");
  return 0;
}
