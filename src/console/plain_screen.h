// The screen model as plain text, for standard output that is not a
// terminal: what the user would have seen, with no control sequence in it.
// Pure: it builds a string and never writes it.
#pragma once

#include <string>
#include <string_view>

#include "console/screen_model.h"

namespace tarnsift::console {

// Every row that is not all blanks, in order, without its trailing blanks,
// code page 437 as UTF-8, each row followed by a line feed.
std::string PlainScreenText(const ScreenModel& screen);

// Text bytes as their code page 437 glyphs in UTF-8, so that no control byte
// of a report reaches the output raw.
std::string PlainText(std::string_view bytes);

}  // namespace tarnsift::console
