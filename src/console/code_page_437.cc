/*
 * Turns a code page 437 byte into something a host terminal can print, using constant tables
 * indexed by the byte itself. The UTF-8 table serves alone, while the other two form a pair: the
 * DEC lookup is tried first, and a 0 from it sends the caller to the ASCII one. Nothing here
 * selects the terminal's character set, so the caller must do that before sending a DEC code.
 */
#include "console/code_page_437.h"

#include <array>

namespace tarnsift::console {
namespace {

// clang-format off
constexpr std::array<std::string_view, 256> kUtf8 = {
    " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
    "@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",
    "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|", "}", "~", "⌂",
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00A0",
};

// Stand-ins for a terminal without UTF-8; in the DEC table a blank means that
// the byte has no DEC special-graphics form.
constexpr std::string_view kAscii =
    " OO*****o0oMF99*><|!PS-|^v><L-^v !\"#$%&'()*+,-./0123456789:;<=>?"
    "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~^"
    "CueaaaaceeeiiiAAEaAooouuyOUcLYPfaiounNao?--42!<>###|++++++|+++++"
    "+++++++++++++=++++++++++++++####aBGpSsmtPTOd8pen=+><()/=o..vn2# ";
// Single and double lines share a code: 196 and 205 both give 'q'. The size check misses a shift
// within the table.
constexpr std::string_view kDecGraphics =
    "    `                                                           "
    "                                                                "
    "                            }                   aaaxuuukkuxkjjjk"
    "mvwtqnttmlvwtqnvvwwmmllnnjl        {             gzy    f~~     ";
// clang-format on
static_assert(kAscii.size() == 256 && kDecGraphics.size() == 256);

}  // namespace

// The view points into a string literal, so it stays valid; one glyph may take several bytes.
std::string_view Cp437Utf8(std::uint8_t ch) { return kUtf8[ch]; }

char Cp437DecGraphic(std::uint8_t ch) {
  char graphic = kDecGraphics[ch];
  // Byte 65 finds a blank here and returns 0, then Cp437Ascii gives 'A'.
  return graphic == ' ' ? '\0' : graphic;
}

// Control codes become printable too: byte 27 gives '<', so no raw escape reaches the terminal.
char Cp437Ascii(std::uint8_t ch) { return kAscii[ch]; }

}  // namespace tarnsift::console
