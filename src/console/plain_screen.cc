/*
 * Turns a screen model or a raw byte string into UTF-8 text, taking only the character of each
 * cell and ignoring its colour.
 */
#include "console/plain_screen.h"

#include "console/code_page_437.h"

namespace tarnsift::console {
namespace {

// Code 0 shows as a blank, so it is trimmed like one.
bool IsBlank(std::uint8_t ch) { return ch == ' ' || ch == 0; }

}  // namespace

std::string PlainScreenText(const ScreenModel& screen) {
  std::string text;
  for (int row = 1; row <= kRows; ++row) {
    int end = screen.width();
    while (end > 0 && IsBlank(screen.At(row, end).ch)) --end;
    if (end == 0) continue;
    for (int column = 1; column <= end; ++column) text += Cp437Utf8(screen.At(row, column).ch);
    text += '\n';
  }
  return text;
}

std::string PlainText(std::string_view bytes) {
  std::string text;
  // The cast keeps bytes from 0x80 up at 128 to 255 where char is signed.
  for (char byte : bytes) text += Cp437Utf8(static_cast<std::uint8_t>(byte));
  return text;
}

}  // namespace tarnsift::console
