// The glyphs of code page 437 on a host terminal: the matching Unicode
// character, or a plain ASCII stand-in with the box-drawing characters given
// as DEC line-drawing codes. Pure tables; no I/O, no knowledge of the screen.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnsift::console {

// The UTF-8 form of a code page 437 byte (code 0 is a blank).
std::string_view Cp437Utf8(std::uint8_t ch);

// The DEC special-graphics character that draws the byte, or 0 if none does.
char Cp437DecGraphic(std::uint8_t ch);

// A printable ASCII character that stands in for the byte.
char Cp437Ascii(std::uint8_t ch);

}  // namespace tarnsift::console
