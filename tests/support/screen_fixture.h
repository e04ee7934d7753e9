// Golden screens for tests: a screen kept as NAME.txt (25 rows of the
// characters, code page 437 written as UTF-8, trailing blanks optional) and
// NAME.attr (25 rows of 80 letters, then "L=HH" lines mapping each letter to
// an attribute byte), compared with all 2,000 cells of a screen model.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "console/screen_model.h"

namespace tarnsift::test_support {

// Code page 437 as Unicode; 0 is written as U+2400 so that it cannot be
// mistaken for a blank.
inline const std::array<char32_t, 256>& Cp437Table() {
  // Built on the first call and shared by later ones; the returned reference stays valid because
  // the array is static.
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    // The position is the byte itself. These are the glyphs the screen shows for control bytes, so
    // a golden can hold them without real control characters breaking its lines.
    const char32_t low[32] = {0x2400, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
                              0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
                              0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
                              0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
    const char32_t high[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
        0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
        0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
        0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
        0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
        0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
        0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
        0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
        0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
        0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
        0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
        0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
    for (int i = 0; i < 32; ++i) t[i] = low[i];
    // Bytes 32 to 126 equal their Unicode codes. 127 is left out because code page 437 draws a
    // glyph there, set on its own below.
    for (int i = 32; i < 127; ++i) t[i] = static_cast<char32_t>(i);
    t[127] = 0x2302;
    for (int i = 0; i < 128; ++i) t[128 + i] = high[i];
    return t;
  }();
  return table;
}

// Writes one to three bytes, enough for codes below 10000h, which covers the whole table. For
// example, 2500h becomes E2 94 80.
inline std::string Utf8(char32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// A row's code page 437 bytes written as UTF-8.
inline std::string ShownRow(const std::string& cp437) {
  std::string out;
  // The cast matters where char is signed: byte C4h would otherwise be a negative index.
  for (const char ch : cp437) out += Utf8(Cp437Table()[static_cast<std::uint8_t>(ch)]);
  return out;
}

// One UTF-8 line of a .txt golden back to code page 437, padded to 80 cells.
inline std::string Cp437Row(const std::string& utf8) {
  // Made from the same table and encoder as ShownRow, so the two directions cannot drift apart. No
  // code occurs twice in the table, so each of the 256 bytes has its own key.
  static const std::map<std::string, char> reverse = [] {
    std::map<std::string, char> r;
    for (int i = 0; i < 256; ++i) r.emplace(Utf8(Cp437Table()[i]), static_cast<char>(i));
    return r;
  }();
  std::string row;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<std::uint8_t>(utf8[i]);
    // The lead byte gives the length, with the same three sizes Utf8 produces. Near the end of the
    // line substr may return fewer bytes, which then simply find no match.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
    const auto found = reverse.find(utf8.substr(i, length));
    // A character outside the code page still takes up one cell, so the columns after it stay
    // aligned.
    row += found == reverse.end() ? '?' : found->second;
    i += length;
  }
  // Works both ways: a short line gets the trailing blanks its golden may omit, and anything past
  // column 80 is cut.
  row.resize(console::kColumns, ' ');
  return row;
}

// The two maps serve different ends: attribute_of decides whether a cell matches, while letter_of
// only turns actual attributes back into letters for the failure text.
struct GoldenScreen {
  std::vector<std::string> rows;              // 25 rows of 80 bytes
  std::vector<std::string> attr_rows;         // 25 rows of 80 letters
  std::map<char, std::uint8_t> attribute_of;  // letter -> attribute
  std::map<std::uint8_t, char> letter_of;     // attribute -> letter
};

// A file that cannot be opened records a test failure but does not stop the caller, which gets an
// empty list.
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Pads missing rows after reporting them, so that a golden with too few lines still yields 25 text
// and 25 attribute rows and the comparison can go on to show the difference.
inline GoldenScreen LoadGolden(const std::string& name) {
  const std::string base = std::string(TARNSIFT_SOURCE_DIR) + "/tests/console/fixtures/" + name;
  GoldenScreen golden;
  const std::vector<std::string> text = ReadLines(base + ".txt");
  EXPECT_EQ(text.size(), static_cast<std::size_t>(console::kRows)) << name << ".txt rows";
  for (int r = 0; r < console::kRows; ++r)
    golden.rows.push_back(Cp437Row(r < std::ssize(text) ? text[r] : ""));
  const std::vector<std::string> attr = ReadLines(base + ".attr");
  for (std::size_t i = 0; i < attr.size(); ++i) {
    if (i < static_cast<std::size_t>(console::kRows)) {
      EXPECT_EQ(attr[i].size(), static_cast<std::size_t>(console::kColumns))
          << name << ".attr row " << i + 1;
      golden.attr_rows.push_back(attr[i]);
    } else if (attr[i].size() >= 4 && attr[i][1] == '=') {
      // Base 16 without a prefix: "A=1F" gives 31. The size check above ensures both digits are
      // present; stoi throws if the first is not a hex digit.
      const auto value = static_cast<std::uint8_t>(std::stoi(attr[i].substr(2, 2), nullptr, 16));
      golden.attribute_of[attr[i][0]] = value;
      // When two letters share an attribute, the later one is shown in failure texts; both still
      // match cells.
      golden.letter_of[value] = attr[i][0];
    }
  }
  // Fills rows the file lacks with '?', which matches no cell unless the legend defines that
  // letter.
  golden.attr_rows.resize(console::kRows, std::string(console::kColumns, '?'));
  return golden;
}

inline std::string AttrRow(const console::ScreenModel& screen, const GoldenScreen& golden,
                           int row) {
  std::string letters;
  for (int c = 1; c <= console::kColumns; ++c) {
    const auto found = golden.letter_of.find(screen.At(row, c).attr);
    // An attribute the legend lacks has no letter to show, so '?' marks it.
    letters += found == golden.letter_of.end() ? '?' : found->second;
  }
  return letters;
}

// Compares every cell with the golden screen; a mismatch lists each row that
// differs, expected above actual, characters and attribute letters.
inline ::testing::AssertionResult MatchesGolden(const console::ScreenModel& screen,
                                                const std::string& name) {
  const GoldenScreen golden = LoadGolden(name);
  std::ostringstream diff;
  int bad_cells = 0;
  for (int r = 1; r <= console::kRows; ++r) {
    // The model counts rows and columns from 1, the golden's strings from 0, hence the -1 here and
    // at each cell.
    const std::string& want_text = golden.rows[r - 1];
    const std::string& want_attr = golden.attr_rows[r - 1];
    int bad_in_row = 0;
    std::ostringstream first;
    for (int c = 1; c <= console::kColumns; ++c) {
      const auto want = golden.attribute_of.find(want_attr[c - 1]);
      const console::Cell& got = screen.At(r, c);
      // Attributes are compared by value, not by letter, so each golden is free to choose its own
      // letters. A letter without a legend entry counts as a mismatch whatever the cell holds.
      const bool attr_ok = want != golden.attribute_of.end() && want->second == got.attr;
      if (static_cast<std::uint8_t>(want_text[c - 1]) == got.ch && attr_ok) continue;
      // Only the row's first mismatch is spelled out in numbers, which tells apart bytes or
      // attributes that look alike in the rows printed below.
      if (bad_in_row++ == 0) {
        first << "first at column " << c << ": got byte " << static_cast<int>(got.ch)
              << ", attribute 0x" << std::hex << static_cast<int>(got.attr) << std::dec;
      }
    }
    if (bad_in_row == 0) continue;
    bad_cells += bad_in_row;
    diff << "row " << r << " (" << bad_in_row << " cells differ, " << first.str() << ")\n"
         << "  want |" << ShownRow(want_text) << "|\n"
         << "   got |" << ShownRow(screen.RowText(r)) << "|\n"
         << "  want |" << want_attr << "|\n"
         << "   got |" << AttrRow(screen, golden, r) << "|\n";
  }
  if (bad_cells == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << name << ": " << bad_cells << " cells differ ('?' = attribute not in legend)\n"
         << diff.str();
}

}  // namespace tarnsift::test_support
