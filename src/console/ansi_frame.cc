#include "console/ansi_frame.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "console/code_page_437.h"

namespace tarnsift::console {
namespace {

// Unchanged cells up to this many are drawn again rather than jumped over,
// since a cursor move costs more bytes.
constexpr int kMaxBridge = 4;

// PC colour number (0-7) to ANSI colour number: PC puts blue at 1 and red at 4.
constexpr std::array<int, 8> kAnsiColour = {0, 4, 2, 6, 1, 5, 3, 7};

// Builds a frame, remembering the terminal's colour, cursor and character
// set so that each sequence is sent only when it changes.
class FrameWriter {
 public:
  FrameWriter(const ScreenModel& screen, const FrameStyle& style)
      : screen_(screen), style_(style) {}

  void ClearTerminal() {
    out_ += "\x1b[0m\x1b[2J";  // SGR 0, ED 2: erase the whole display
    attr_ = -1;
  }

  void DrawCell(int row, int column) {
    if (row != row_ || column != column_) {
      MoveTo(row, column);
    }
    const Cell& cell = screen_.At(row, column);
    if (cell.attr != attr_) {
      out_ += AttributeSgr(cell.attr);
      attr_ = cell.attr;
    }
    Glyph(cell.ch);
    column_ = column + 1;
  }

  void MoveTo(int row, int column) {
    // CUP: cursor position, 1-based.
    out_ += "\x1b[" + std::to_string(row) + ';' + std::to_string(column) + 'H';
    row_ = row;
    column_ = column;
  }

  std::string Take() {
    SelectLineDrawing(false);
    return std::move(out_);
  }

  std::string& out() { return out_; }
  // True when the cells from `from` up to `to` have the terminal's current colour.
  bool SameColour(int row, int from, int to) const {
    for (int column = from; column < to; ++column) {
      if (screen_.At(row, column).attr != attr_) return false;
    }
    return true;
  }
  // The column the terminal's cursor stands at in `row`, or 0 if elsewhere.
  int ColumnIn(int row) const { return row == row_ ? column_ : 0; }

 private:
  void Glyph(std::uint8_t ch) {
    if (style_.utf8) {
      out_ += Cp437Utf8(ch);
      return;
    }
    char graphic = Cp437DecGraphic(ch);
    SelectLineDrawing(graphic != '\0');
    out_ += graphic != '\0' ? graphic : Cp437Ascii(ch);
  }

  void SelectLineDrawing(bool on) {
    if (on != line_drawing_) {
      // SCS: G0 as DEC special graphics ("ESC ( 0") or as US ASCII ("ESC ( B").
      out_ += on ? "\x1b(0" : "\x1b(B";
      line_drawing_ = on;
    }
  }

  const ScreenModel& screen_;
  const FrameStyle& style_;
  std::string out_;
  int attr_ = -1;
  int row_ = -1;
  int column_ = -1;
  bool line_drawing_ = false;
};

// The part of the model the terminal shows.
struct ShownArea {
  int rows;
  int columns;
  bool corner_in_model;  // the terminal's last cell is the model's cell (rows, columns)

  ShownArea(const ScreenModel& screen, const FrameStyle& style)
      : rows(std::clamp(style.rows, 1, kRows)),
        columns(std::clamp(style.columns, 1, screen.width())),
        corner_in_model(style.rows <= kRows && style.columns <= screen.width()) {}

  // A character in the terminal's last cell scrolls some terminals at once.
  bool Drawn(int row, int column) const {
    return !(corner_in_model && row == rows && column == columns);
  }
};

// Code page 437 has three glyphs that show nothing: 0, the blank and 255.
bool ShowsNothing(const Cell& cell) {
  return (cell.ch == 0 || cell.ch == ' ' || cell.ch == 255) && (cell.attr & 0x70) == 0;
}

// The lowest row of the model that shows anything in the shown columns, or 0.
int LowestDrawnRow(const ScreenModel& screen, const ShownArea& area) {
  for (int row = kRows; row >= 1; --row) {
    for (int column = 1; column <= area.columns; ++column) {
      if (!ShowsNothing(screen.At(row, column))) return row;
    }
  }
  return 0;
}

// The span's glyphs without control sequences, its trailing blanks left out.
std::string PlainSpan(const ScreenModel& screen, const RowSpan& span, bool utf8) {
  int last = std::min(span.last, screen.width());
  while (last >= span.first && ShowsNothing(screen.At(span.row, last))) --last;
  std::string text;
  for (int column = span.first; column <= last; ++column) {
    const std::uint8_t ch = screen.At(span.row, column).ch;
    if (utf8) {
      text += Cp437Utf8(ch);
    } else {
      text += Cp437Ascii(ch);
    }
  }
  return text;
}

}  // namespace

std::string AttributeSgr(std::uint8_t attr) {
  int foreground = attr & 0x0F;
  int background = (attr >> 4) & 0x07;
  // SGR 0 first so that a blink or bright colour never lingers; SGR 5 blinks,
  // 30-37 / 90-97 are the normal / bright foregrounds, 40-47 the backgrounds.
  std::string sgr = "\x1b[0;";
  if (attr & 0x80) sgr += "5;";
  int ansi_foreground = kAnsiColour[foreground & 7] + (foreground >= 8 ? 90 : 30);
  sgr += std::to_string(ansi_foreground) + ';' + std::to_string(40 + kAnsiColour[background]) + 'm';
  return sgr;
}

std::string FullFrame(const ScreenModel& screen, const FrameStyle& style) {
  const ShownArea area(screen, style);
  FrameWriter writer(screen, style);
  writer.ClearTerminal();
  for (int row = 1; row <= area.rows; ++row) {
    for (int column = 1; column <= area.columns; ++column) {
      if (area.Drawn(row, column)) writer.DrawCell(row, column);
    }
  }
  return writer.Take();
}

std::string ChangedCells(const ScreenModel& screen, const ScreenModel& shown,
                         const FrameStyle& style) {
  const ShownArea area(screen, style);
  FrameWriter writer(screen, style);
  const int width = std::min(area.columns, shown.width());
  for (int row = 1; row <= area.rows; ++row) {
    for (int column = 1; column <= width; ++column) {
      if (screen.At(row, column) == shown.At(row, column) || !area.Drawn(row, column)) continue;
      int from = writer.ColumnIn(row);
      if (from > 0 && column - from <= kMaxBridge && writer.SameColour(row, from, column)) {
        for (int between = from; between < column; ++between) writer.DrawCell(row, between);
      }
      writer.DrawCell(row, column);
    }
  }
  return writer.Take();
}

PromptPlace PromptPlaceOf(const ScreenModel& screen, const FrameStyle& style) {
  const ShownArea area(screen, style);
  // The shell's prompt comes on a row of its own below the screen. The
  // terminal is scrolled for it only when the drawing reaches its last row,
  // so that in a terminal of 25 rows the title stays in view.
  const int lowest = LowestDrawnRow(screen, area);
  if (lowest < style.rows) return {lowest + 1, false};
  return {area.rows, true};
}

std::string ClosingSequence(const ScreenModel& screen, const FrameStyle& style,
                            std::span<const RowSpan> kept) {
  const ShownArea area(screen, style);
  FrameWriter writer(screen, style);
  writer.out() += "\x1b[0m";  // SGR 0: the terminal's own colours again
  const PromptPlace place = PromptPlaceOf(screen, style);
  writer.MoveTo(place.row, 1);
  if (place.scroll) writer.out() += "\r\n";
  writer.out() += "\x1b[?25h";  // DECTCEM set: show the cursor
  std::string closing = writer.Take();
  for (const RowSpan& span : kept) {
    if (span.row <= area.rows) continue;
    // Raw output: the line is ended with CR LF.
    if (std::string text = PlainSpan(screen, span, style.utf8); !text.empty()) {
      closing.append(text).append("\r\n");
    }
  }
  return closing;
}

bool LocaleIsUtf8(const char* lc_all, const char* lc_ctype, const char* lang) {
  const char* name = "";
  for (const char* candidate : {lc_all, lc_ctype, lang}) {
    if (candidate != nullptr && candidate[0] != '\0') {
      name = candidate;
      break;
    }
  }
  std::string folded;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p != '-') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  return folded.find("utf8") != std::string::npos;
}

}  // namespace tarnsift::console
