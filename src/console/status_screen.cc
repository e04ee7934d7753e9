#include "console/status_screen.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace tarnsift::console {
namespace {

constexpr char kRule = '\xC4';  // code page 437 horizontal line
constexpr std::size_t kRuleLength = 34;
constexpr std::size_t kShownDumpPatterns = 10;
constexpr std::size_t kShownKeepPatterns = 5;
// The cells of a pattern list's total.
constexpr std::size_t kTotalWidth = 3;

struct Label {
  int foreground;
  int background;
  int row;
  int column;
  std::string_view text;
};

// The fixed texts of the start screen, in the order they are drawn.
constexpr Label kLeadingLabels[] = {
    {15, 4, 1, 1, "   the Quennel Works presents:    "},
    {11, 4, 1, 32, "       Tarn Sifter v1.0                         "},
    {3, 0, 3, 2, "Reading From: "},
    {3, 0, 4, 2, "  Writing To: "},
    {3, 0, 10, 2, " Reading Line #"},
    {3, 0, 11, 2, " Writing Line #"},
    {3, 0, 16, 46, "First 5 keep lines of "},
    {3, 0, 16, 72, "total."},
    {3, 0, 3, 46, "First 10 dump lines of "},
    {3, 0, 3, 73, "total."},
};

// The rightmost column the start screen moves to; every other item starts
// left of it. A terminal this wide runs, its longer texts wrapped.
constexpr int kNeededColumns = std::ranges::max(kLeadingLabels, {}, &Label::column).column;

// Left of the pattern lists, which start in column 46.
constexpr RowSpan kSummaryRows[] = {{10, 1, 45}, {11, 1, 45}, {13, 1, 45}};

std::size_t CountOf(const std::vector<std::string>* patterns) {
  return patterns == nullptr ? 0 : patterns->size();
}

std::string_view PatternAt(const std::vector<std::string>* patterns, std::size_t index) {
  // An index past the end, or a null list, yields an empty text, so callers can loop over a fixed
  // number of rows.
  return index < CountOf(patterns) ? std::string_view((*patterns)[index]) : std::string_view();
}

}  // namespace

void StatusScreen::ShowStartScreen(const StatusScreenContent& content) {
  screen_.RequireColumns(kNeededColumns);
  for (const Label& label : kLeadingLabels) {
    Place(label.foreground, label.background, label.row, label.column);
    screen_.Print(label.text);
  }
  Place(11, 0, 16, 68);
  screen_.PrintRightAligned(static_cast<std::int64_t>(CountOf(content.keep_patterns)), kTotalWidth);
  Place(11, 0, 3, 69);
  screen_.PrintRightAligned(static_cast<std::int64_t>(CountOf(content.dump_patterns)), kTotalWidth);
  Place(14, 0, 20, 8);
  screen_.Print("Hit 'A' to abort anytime");
  Place(10, 0, 3, 16);
  screen_.Print(UpperAscii(content.input_path));
  Place(15, 0, 4, 16);
  screen_.Print(UpperAscii(content.output_path));
  Place(12, 0, 4, 46);
  screen_.Print(std::string(kRuleLength, kRule));
  Place(12, 0, 17, 46);
  screen_.Print(std::string(kRuleLength, kRule));
  // Every position is drawn; an empty text leaves its row as it was.
  for (std::size_t i = 0; i < kShownDumpPatterns; ++i) {
    Place(11, 0, 5 + static_cast<int>(i), 46);
    screen_.Print(PatternAt(content.dump_patterns, i));
  }
  for (std::size_t i = 0; i < kShownKeepPatterns; ++i) {
    Place(15, 0, 18 + static_cast<int>(i), 46);
    screen_.Print(PatternAt(content.keep_patterns, i));
  }
}

void StatusScreen::ShowQuietNotice() {
  Place(7, 0, 12, 25);
  screen_.Print("Tarn Sifter v1.0 Working.");
}

void StatusScreen::ShowCurrentLine(std::int64_t current_line) {
  Place(10, 0, 10, 17);
  PrintCount(current_line, read_width_);
}

void StatusScreen::ShowWrittenLine(std::int64_t written_line) {
  Place(15, 0, 11, 17);
  PrintCount(written_line, write_width_);
}

void StatusScreen::ShowSummary(std::int64_t read_counter, std::int64_t write_counter) {
  const std::int64_t deleted = read_counter - write_counter;
  Place(12, 0, 12, 18);
  // One less than the text leaves out the sign cell: 1234 prints as " 1234", so four rule cells
  // start at column 18, above the first digit.
  screen_.Print(std::string(PlainNumberText(deleted).size() - 1, kRule));
  Place(3, 0, 13, 3);
  screen_.Print("Lines Deleted:");
  Place(11, 0, 13, 17);
  PrintCount(deleted, deleted_width_);
  // Puts back the model's initial colour for whatever is printed next.
  screen_.SetColour(7, 0);
}

std::span<const RowSpan> StatusScreen::SummaryRows() { return kSummaryRows; }

void StatusScreen::Place(int foreground, int background, int row, int column) {
  screen_.SetColour(foreground, background);
  screen_.MoveCursor(row, column);
}

// A count's text can be shorter than the one before it (10,000,000 takes the
// exponent form), so the rest of the field is blanked to leave no old digits.
void StatusScreen::PrintCount(std::int64_t value, std::size_t& field_width) {
  std::string text = PlainNumberText(value) + " ";
  // The width never shrinks: " 9999999 " takes 9 cells, and " 1E+07 " is then padded from 7 to 9.
  if (text.size() < field_width) text.resize(field_width, ' ');
  field_width = text.size();
  screen_.Print(text);
}

}  // namespace tarnsift::console
