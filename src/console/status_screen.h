// The status screen: the start layout, the two live counters and the summary,
// and the quiet-mode notice, all drawn on the screen model. It knows nothing
// of the filter or the run's settings record; it is handed plain values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "console/screen_model.h"

namespace tarnsift::console {

struct StatusScreenContent {
  std::string input_path;
  std::string output_path;
  const std::vector<std::string>* dump_patterns = nullptr;
  const std::vector<std::string>* keep_patterns = nullptr;
};

class StatusScreen {
 public:
  explicit StatusScreen(ScreenModel& screen) : screen_(screen) {}

  // Fails with "Illegal function call" before drawing anything on a screen
  // narrower than the layout's rightmost column.
  void ShowStartScreen(const StatusScreenContent& content);
  void ShowQuietNotice();
  // The number of the line that became current, one less than the read
  // counter.
  void ShowCurrentLine(std::int64_t current_line);
  // The number of the line just written, one less than the write counter.
  void ShowWrittenLine(std::int64_t written_line);
  // The final counters as the filter returns them.
  void ShowSummary(std::int64_t read_counter, std::int64_t write_counter);
  // What the summary is read from: the two counters and the deleted lines,
  // left of the pattern lists.
  static std::span<const RowSpan> SummaryRows();

 private:
  void Place(int foreground, int background, int row, int column);
  // Prints the count's plain number, padded with blanks over a longer
  // earlier text in the same field.
  void PrintCount(std::int64_t value, std::size_t& field_width);

  ScreenModel& screen_;
  // Cells last drawn in each counter field, so a shorter text blanks the rest.
  std::size_t read_width_ = 0;
  std::size_t write_width_ = 0;
  std::size_t deleted_width_ = 0;
};

}  // namespace tarnsift::console
