/*
 * Merges the settings and warnings, both in line order, into one listing, and turns a filter
 * result's counters into line counts.
 */
#include "run/config_check.h"

#include <cstddef>
#include <cstdint>

#include "console/plain_screen.h"

namespace tarnsift::run {

std::string CheckListing(const std::string& config_path, const ConfigNotes& notes) {
  std::string text;
  std::size_t next_warning = 0;
  const auto warnings_before = [&](std::int64_t line) {
    for (; next_warning < notes.warnings.size() && notes.warnings[next_warning].line < line;
         ++next_warning) {
      text += console::PlainText(WarningLine(config_path, notes.warnings[next_warning])) + '\n';
    }
  };
  for (const ConfigNotes::Entry& entry : notes.entries) {
    warnings_before(entry.line);
    text += entry.key + " \"" + console::PlainText(VisibleValue(entry.value)) + "\" (line " +
            std::to_string(entry.line) + ")\n";
  }
  // Flushes warnings on or after the last setting's line, or all of them without settings.
  warnings_before(INT64_MAX);
  return text;
}

std::string CheckSummary(const filter::FilterResult& result) {
  // Each counter is one above its count: 364 and 251 give 363 read, 250 kept.
  const std::int64_t read = result.counters.read_counter - 1;
  const std::int64_t kept = result.counters.write_counter - 1;
  std::string text = "lines read: " + std::to_string(read) +
                     "\nlines kept: " + std::to_string(kept) +
                     "\nlines deleted: " + std::to_string(read - kept) + '\n';
  if (result.first_deleted_lines.empty()) return text;
  text += "first lines deleted:";
  for (std::size_t i = 0; i < result.first_deleted_lines.size(); ++i) {
    text += i == 0 ? " " : ", ";
    text += std::to_string(result.first_deleted_lines[i]);
  }
  return text + '\n';
}

}  // namespace tarnsift::run
