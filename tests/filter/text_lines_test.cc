// The text-line rules, read from files through the chunk reader at every
// read size.
#include "filter/text_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/failure.h"
#include "support/scratch_folder.h"
#include "support/text_line_reader.h"

namespace tarnsift::filter {
namespace {

using test_support::ScratchFolder;
using test_support::TextLineReader;
using Lines = std::vector<std::string>;
using namespace std::string_literals;

// Size 1 splits every CR LF pair and every NUL run across reads, 2, 3 and 7 shift where the splits
// fall, and the large sizes take a whole table case in one read.
const std::size_t kBlockSizes[] = {1, 2, 3, 7, 4096, 1 << 18};

// Also checks that the two reader calls agree: while AtEnd is false a line must follow, and once
// it is true ReadLine must return false. An empty file skips the loop and gives no lines.
Lines ReadAll(const std::string& path, std::size_t block_size) {
  TextLineReader reader(path, block_size);
  Lines lines;
  std::string line;
  while (!reader.AtEnd()) {
    EXPECT_TRUE(reader.ReadLine(line));
    lines.push_back(line);
  }
  EXPECT_FALSE(reader.ReadLine(line));
  return lines;
}

// Inputs holding zero bytes need the s suffix on their literal, because a plain literal converted
// to std::string would stop at the first zero.
struct ReaderCase {
  const char* name;
  std::string bytes;
  Lines lines;
};

// A CR ends a line unless it directly follows a kept LF; only the LF right
// after a line-ending CR is consumed, so a kept CR never starts a line end.
// Zero bytes are dropped as if absent, also between a CR and its LF.
const ReaderCase kReaderCases[] = {
    {"empty file", "", {}},
    {"one line with CR", "abc\r", {"abc"}},
    {"one line with CR LF", "abc\r\n", {"abc"}},
    {"last line without CR", "a\r\nbc", {"a", "bc"}},
    {"lone CR ends a line", "a\rb\r", {"a", "b"}},
    {"CR CR gives an empty line", "a\r\rb", {"a", "", "b"}},
    {"CR after consumed LF ends an empty line", "a\r\n\rb", {"a", "", "b"}},
    {"empty lines", "\r\n\r\n", {"", ""}},
    {"LF alone stays in the line", "a\nb\r\n", {"a\nb"}},
    {"LF-only file is one line", "a\nb\nc\n", {"a\nb\nc\n"}},
    {"CR after kept LF stays, and the LF after it", "a\n\r\nb", {"a\n\r\nb"}},
    {"second CR after kept LF CR ends", "a\n\r\r", {"a\n\r"}},
    {"CR LF then LF", "\r\n\n", {"", "\n"}},
    {"kept LF CR then text", "a\n\rb\r\nc", {"a\n\rb", "c"}},
    {"LF LF CR", "\n\n\rx\r", {"\n\n\rx"}},
    {"NUL dropped", "a\0b\r\n\0"s, {"ab"}},
    {"only NULs", "\0\0\0"s, {}},
    {"NUL line is empty line", "\0\r\nx"s, {"", "x"}},
    {"NUL between CR and LF", "a\r\0\nb"s, {"a", "b"}},
    {"NUL between kept LF and CR", "a\n\0\rb"s, {"a\n\rb"}},
    {"1Ah ends the data",
     "a\r\nb\x1a"
     "c\r\n",
     {"a", "b"}},
    {"1Ah first",
     "\x1a"
     "abc\r\n",
     {}},
    {"1Ah after line end", "a\r\n\x1a", {"a"}},
    {"1Ah before CR", "ab\x1a\r\n", {"ab"}},
    {"1Ah after NUL", "a\r\n\0\x1a\r\n"s, {"a"}},
};

// The expected lines do not depend on the block size, so a mismatch at only some sizes points to
// state lost between two reads.
TEST(TextLines, LinesThroughEveryBlockSize) {
  const ScratchFolder dir;
  for (const ReaderCase& c : kReaderCases) {
    const std::string path = dir.Write("in.txt", c.bytes);
    for (std::size_t block_size : kBlockSizes) {
      EXPECT_EQ(ReadAll(path, block_size), c.lines) << c.name << ", block " << block_size;
    }
  }
}

TEST(TextLines, LongestLineIsRead) {
  const ScratchFolder dir;
  // Exactly at the limit, which must still be accepted; one more character is the failing case in
  // LineOverLimitFails.
  const std::string longest(kMaxLineLength, 'x');
  // NUL bytes do not count towards the length; kept LFs do.
  const std::string kept = std::string(kMaxLineLength - 2, 'y') + "\nz";
  // Three zero bytes make this kMaxLineLength + 3 bytes in the file, yet the line read back is
  // exactly kMaxLineLength long, so a limit applied to raw bytes would reject it.
  const std::string with_nuls = "\0"s + std::string(kMaxLineLength - 2, 'y') + "\n\0z\0"s;
  // The three lines end in CR LF, a lone CR and the end of the data, so the limit is tried with
  // each kind of ending.
  const std::string path = dir.Write("in.txt", longest + "\r\n" + with_nuls + "\r" + longest);
  for (std::size_t block_size : {std::size_t{7}, std::size_t{4096}, std::size_t{1 << 18}}) {
    EXPECT_EQ(ReadAll(path, block_size), (Lines{longest, kept, longest}));
  }
}

TEST(TextLines, LineOverLimitFails) {
  const ScratchFolder dir;
  const std::string too_long(kMaxLineLength + 1, 'x');
  // The second input stops without a line end, so the length must be checked at the end of the
  // data too. The short line in front shows that lines before the long one are still delivered.
  for (const std::string& bytes : {"a\r\n" + too_long + "\r\nb", "a\r\n" + too_long}) {
    const std::string path = dir.Write("in.txt", bytes);
    for (std::size_t block_size : {std::size_t{3}, std::size_t{4096}, std::size_t{1 << 18}}) {
      TextLineReader reader(path, block_size);
      std::string line;
      ASSERT_TRUE(reader.ReadLine(line));
      EXPECT_EQ(line, "a");
      try {
        // The failure must come from this call, not from the constructor or the first read, which
        // stand outside the try.
        reader.ReadLine(line);
        ADD_FAILURE() << "no failure, block " << block_size;
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.ReportText(), "Illegal function call: " + path);
      }
    }
  }
}

TEST(TextLines, AtEndBeforeAndAfterLastLine) {
  const ScratchFolder dir;
  // The two trailing zero bytes are dropped, so they must not count as another line: AtEnd has to
  // look past them to be true right after "abc".
  TextLineReader reader(dir.Write("in.txt", "abc\r\n\0\0"s));
  std::string line;
  EXPECT_FALSE(reader.AtEnd());
  EXPECT_TRUE(reader.ReadLine(line));
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_FALSE(reader.ReadLine(line));
}

TEST(ChunkReader, OpenFailures) {
  const ScratchFolder dir;
  // A missing file in an existing folder and a missing folder are different kinds, so the reader
  // has to tell them apart.
  const struct {
    std::string path;
    FailureKind kind;
  } cases[] = {
      {dir.Path("missing.txt"), FailureKind::kInputNotFound},
      {dir.Path("no-such-dir/missing.txt"), FailureKind::kPathNotFound},
      {dir.Path(""), FailureKind::kPathFileAccess},  // a directory
  };
  for (const auto& c : cases) {
    try {
      // Opening happens in the constructor, so it must throw before any line is asked for.
      TextLineReader reader(c.path);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind(), c.kind) << c.path;
      EXPECT_EQ(failure.detail(), c.path);
    }
  }
}

}  // namespace
}  // namespace tarnsift::filter
