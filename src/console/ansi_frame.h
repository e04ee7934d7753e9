// Encodes the screen model as the bytes that show it on a terminal, with
// ECMA-48 / VT100 / xterm control sequences: a whole frame, the cells changed
// since the frame last shown, and the closing sequence. Pure: it builds
// strings and never writes them; it knows nothing of termios or signals.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "console/screen_model.h"

namespace tarnsift::console {

// How the terminal shows cells, and its size now. Cells outside it are left
// out, never wrapped, and its last cell is never written, so that the
// terminal never scrolls.
struct FrameStyle {
  bool utf8 = true;  // code page 437 as Unicode, else ASCII with DEC line drawing
  int rows = kRows;
  int columns = kColumns;
};

// The SGR sequence that selects a PC attribute (colours and blink).
std::string AttributeSgr(std::uint8_t attr);

// Clears the terminal and draws every cell of the model that it shows.
std::string FullFrame(const ScreenModel& screen, const FrameStyle& style);

// Draws only the cells in which `screen` differs from `shown`, the model as
// the terminal last showed it; empty when nothing changed.
std::string ChangedCells(const ScreenModel& screen, const ScreenModel& shown,
                         const FrameStyle& style);

// Where a normal end leaves the cursor: column 1 of `row`, below the lowest
// shown row that shows anything; when the drawing reaches the terminal's
// last row, that row, after the terminal is scrolled up one row from it
// (`scroll`).
struct PromptPlace {
  int row;
  bool scroll;
};
PromptPlace PromptPlaceOf(const ScreenModel& screen, const FrameStyle& style);

// Resets the colours, stands the cursor at the prompt's place and shows it.
// Then each of the `kept` spans that lies below the terminal's last row and
// shows anything follows as plain text, its trailing blanks left out, on a
// row of its own, so the cursor ends on an empty row below them.
std::string ClosingSequence(const ScreenModel& screen, const FrameStyle& style,
                            std::span<const RowSpan> kept = {});

// True when the locale named by LC_ALL, else LC_CTYPE, else LANG (the first
// that is set and not empty) uses UTF-8.
bool LocaleIsUtf8(const char* lc_all, const char* lc_ctype, const char* lang);

}  // namespace tarnsift::console
