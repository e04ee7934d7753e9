#include "filter/scan/line_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "filter/scan/cpu.h"
#include "filter/scan/slack.h"

namespace tarnsift::scan {
namespace {

// Where the run of plain lines from the start of `text` ends, line by line.
std::size_t PlainRunEnd(const std::string& text, std::size_t max_line) {
  std::size_t end = 0;
  for (;;) {
    const std::size_t stop = text.find_first_of(std::string("\r\n\0", 3), end);
    if (stop == std::string::npos || stop - end > max_line || text[stop] != '\r' ||
        stop + 1 == text.size() || text[stop + 1] != '\n') {
      return end;
    }
    end = stop + 2;
  }
}

// The scans of every level: on a processor with AVX-512 each level runs a
// loop of its own.
const std::pair<const char*, Level> kLevels[] = {
    {"portable", Level::kPortable}, {"vector", Level::kVector}, {"widest", Level::kWidest}};

// Every loop this processor can run against the line-by-line rendering, on
// seeded random texts of line bytes and letters, with line lengths around
// the limit (which the loops take to be at least a step of 64 bytes) and
// texts ending anywhere within a step; a third of them with a limit of
// several steps and lines around it, which a loop may take four steps at a
// time.
TEST(PlainLinesEnd, EveryLoopAgreesWithTheLineRules) {
  std::mt19937 random(5);
  for (int round = 0; round < 3000; ++round) {
    const bool long_limit = round % 3 == 0;
    std::string text;
    const std::size_t size = random() % (long_limit ? 2400 : 600);
    const std::size_t max_line = long_limit ? 254 + random() % 300 : 64 + random() % 40;
    // Mostly whole CR LF lines, some broken by a stray CR, LF or NUL.
    while (text.size() < size) {
      const std::size_t length =
          random() % 4 == 0 ? (long_limit ? max_line - 60 + random() % 120 : 60 + random() % 60)
                            : random() % 12;
      text += std::string(length, static_cast<char>('a' + random() % 3));
      const std::size_t end = random() % 40;
      text += end == 0   ? std::string("\n")
              : end == 1 ? std::string(1, '\0')
              : end == 2 ? "\r"
                         : "\r\n";
    }
    text.resize(size);
    const std::size_t want = PlainRunEnd(text, max_line);
    std::string padded = text + std::string(kSearchSlack, '\r');
    for (const auto& [name, level] : kLevels) {
      const char* const found =
          LineScansFor(level).plain_lines_end(padded.data(), padded.data() + size, max_line);
      EXPECT_EQ(static_cast<std::size_t>(found - padded.data()), want)
          << name << ", round " << round;
    }
  }
}

// Every loop against the line rules where a step is decided whole: stray
// line bytes (a bare LF before CR LF, a CR before CR LF, a NUL, a lone CR
// or LF) and lines of about the limit, each ending at every place of the
// second and third steps.
TEST(PlainLinesEnd, EveryLoopAgreesAtEveryPlaceOfAStep) {
  const std::size_t max_line = 70;
  const std::string plain = "0123456789abcdefghi\r\n";  // 21 bytes a line
  std::vector<std::string> pieces = {std::string("x\n\r\nx", 5), "x\r\r\nx",
                                     std::string("x\0x\r\n", 5), "x\rx\r\n", "x\nx\r\n"};
  for (const std::size_t length : {max_line - 1, max_line, max_line + 1}) {
    pieces.push_back(std::string(length, 'y') + "\r\n");
  }
  for (const std::string& piece : pieces) {
    for (std::size_t offset = 64; offset < 192; ++offset) {
      // Plain lines, then a shorter one, so that the piece starts at `offset`.
      std::string text;
      while (text.size() + plain.size() + 2 <= offset) text += plain;
      text += std::string(offset - text.size() - 2, 'z') + "\r\n";
      text += piece;
      while (text.size() < 320) text += plain;
      const std::size_t want = PlainRunEnd(text, max_line);
      std::string padded = text + std::string(kSearchSlack, '\r');
      for (const auto& [name, level] : kLevels) {
        const char* const found = LineScansFor(level).plain_lines_end(
            padded.data(), padded.data() + text.size(), max_line);
        EXPECT_EQ(static_cast<std::size_t>(found - padded.data()), want)
            << name << ", piece " << &piece - pieces.data() << " at " << offset;
      }
    }
  }
}

// The count of every level against std::count on
// seeded random spans of every length up to a few 64-byte steps, and on
// spans of short CR LF lines long enough that the byte counters are summed
// many times: an LF in every other byte fills a counter fastest.
TEST(CountLineFeeds, AgreesWithCount) {
  std::mt19937 random(3);
  std::string text(400 + kSearchSlack, '\n');
  for (char& c : text) c = "\n\r\0a"[random() % 4];
  for (std::size_t size = 0; size <= 300; ++size) {
    const std::size_t from = random() % 64;
    const auto want = static_cast<std::size_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(from),
                   text.begin() + static_cast<std::ptrdiff_t>(from + size), '\n'));
    for (const auto& [name, level] : kLevels) {
      EXPECT_EQ(LineScansFor(level).count_line_feeds(text.data() + from, size), want)
          << size << " " << name;
    }
  }
  std::string blank_lines;
  for (int i = 0; i < 10000; ++i) blank_lines += "\r\n";
  std::string short_lines;
  while (short_lines.size() < 70000) short_lines += random() % 3 == 0 ? "a\r\n" : "\r\n";
  for (std::string lines : {blank_lines, short_lines}) {
    const std::size_t size = lines.size();
    lines.append(kSearchSlack, '\n');
    for (const std::size_t from : {0, 1, 17}) {
      const auto want = static_cast<std::size_t>(
          std::count(lines.begin() + static_cast<std::ptrdiff_t>(from),
                     lines.begin() + static_cast<std::ptrdiff_t>(size), '\n'));
      for (const auto& [name, level] : kLevels) {
        EXPECT_EQ(LineScansFor(level).count_line_feeds(lines.data() + from, size - from), want)
            << size << " bytes of lines from " << from << " " << name;
      }
    }
  }
}

// The word-at-a-time search and the one this processor runs, against
// find_first_of, on texts of line bytes among neighbours a borrow could
// mistake for them (01h, 0Bh, 0Eh, 80h, FFh), from every start of a word.
TEST(FindLineByte, BothSearchesAgreeWithFindFirstOf) {
  std::mt19937 random(7);
  const std::string bytes(
      "\r\n\0\x01\x0B\x0E\x80\xFF"
      "ab",
      10);
  std::string text(200 + kSearchSlack, 'a');
  for (int round = 0; round < 400; ++round) {
    for (std::size_t i = 0; i < 200; ++i) {
      text[i] = random() % 8 == 0 ? bytes[random() % bytes.size()] : bytes[8 + random() % 2];
    }
    const std::size_t from = random() % 8;
    const std::size_t size = random() % (200 - from);
    const std::size_t stop = text.substr(from, size).find_first_of(std::string("\r\n\0", 3));
    const std::size_t want = stop == std::string::npos ? size : stop;
    const char* const p = text.data() + from;
    EXPECT_EQ(static_cast<std::size_t>(FindLineByteWords(p, p + size) - p), want) << round;
    EXPECT_EQ(static_cast<std::size_t>(FindLineByte(p, p + size) - p), want) << round;
  }
}

// NextLineFeed against find, on texts of sparse LFs (none for up to a few
// 64-byte steps, so that each block of 16 of a step is where one is found)
// with LFs in the slack past the end, which must not be found.
TEST(NextLineFeed, AgreesWithFind) {
  std::mt19937 random(9);
  std::string text(300 + kSearchSlack, 'a');
  for (int round = 0; round < 600; ++round) {
    const std::size_t gap = 1 + random() % 150;
    for (char& c : text) c = random() % gap == 0 ? '\n' : "a\r\0"[random() % 3];
    const std::size_t from = random() % 16;
    const std::size_t size = random() % (300 - from);
    const std::size_t stop = text.substr(from, size).find('\n');
    const std::size_t want = stop == std::string::npos ? size : stop;
    EXPECT_EQ(NextLineFeed(text.data() + from, size), want) << round;
  }
}

}  // namespace
}  // namespace tarnsift::scan
