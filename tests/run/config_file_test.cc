/*
 * Checks how configuration text becomes RunSettings, first line by line and then from real files.
 * The early tests feed single lines to ApplyConfigLine and ask FindMissingSetting what a run still
 * lacks. The later ones write bytes to a scratch folder and let ReadConfigFile split them into
 * lines, which adds line ends, the byte-order mark, full lists, overlong lines, stops and open
 * failures. Where ConfigNotes are passed, they collect entries and warnings beside the settings
 * and must not change what is read.
 */
#include "run/config_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <tuple>
#include <vector>

#include "base/failure.h"
#include "base/stop.h"
#include "support/scratch_folder.h"

namespace tarnsift::run {
namespace {

// Applies the lines in order to one fresh RunSettings, so later lines meet what earlier ones set.
// No file is involved: line splitting and the stop at a full list are not exercised through this
// helper.
RunSettings Apply(std::initializer_list<std::string_view> lines) {
  RunSettings settings;
  for (auto line : lines) ApplyConfigLine(line, settings);
  return settings;
}

// Character 3 is skipped whatever it is: "=", ":", a blank, or the "R" of "FIRST line", whose
// value therefore starts at character 4 as "ST line" and replaces the earlier FI path. Unknown
// keys, comments, empty lines and a lone "F" set nothing.
TEST(ConfigFile, KeysByPositionInAnyCase) {
  const RunSettings s =
      Apply({"FI=C:\\BBS\\MAIN\\CALLER.LOG", "fo:out.log", "Ld=**Unregistered Copy**", "lK xyz",
             "XX=ignored", "; comment", "", "F", "FIRST line"});
  // A comment that starts with "FI" is an FI line: characters 1-2 are the key.
  EXPECT_EQ(s.input_path, "ST line");
  EXPECT_EQ(s.output_path, "out.log");
  EXPECT_EQ(s.dump_patterns, std::vector<std::string>{"**Unregistered Copy**"});
  EXPECT_EQ(s.keep_patterns, std::vector<std::string>{"xyz"});
}

TEST(ConfigFile, ValuesAreCutAndTrimmedOnlyOfTrailingBlanks) {
  // Blanks to column 33, the value's last, then a note past the field.
  const std::string noted = "LD=Opened Door" + std::string(33 - 14, ' ') + "; note";
  // The value field is characters 4 to 33, 30 in all. A pattern is first cut to that field and
  // then loses its trailing blanks, which is why the padded line gives "Opened Door" without its
  // note. A tab is not a blank here and stays. "LDX" has a key and a skipped third character, so
  // it adds an empty pattern just as "LD=" does.
  const RunSettings s = Apply({"FI=   LOG.TXT  ", "LD=0123456789012345678901234567890123456789",
                               "LD=tab\t", "LD=", "LDX", noted, "LK", "LK=  "});
  EXPECT_EQ(s.input_path, "   LOG.TXT");
  EXPECT_EQ(s.dump_patterns, (std::vector<std::string>{"012345678901234567890123456789", "tab\t",
                                                       "", "", "Opened Door"}));
  EXPECT_EQ(s.keep_patterns, (std::vector<std::string>{"", ""}));
}

// A cut path would name another file: the nightly job would write or read the
// wrong one and still report success.
TEST(ConfigFile, PathsLongerThanTheirFieldAreRefused) {
  // For paths the trailing blanks go first and the length is judged afterwards: 30 characters plus
  // five blanks pass, while 30 plus a tab make 31 and fail. Leading blanks count too, so three of
  // them before the last 28 characters also make 31. The same excess in LD or LK is merely cut.
  const std::string thirty = "logs/node2/calls-trimmed-1.log";
  ASSERT_EQ(thirty.size(), 30u);
  const struct {
    std::string line;
    std::string refused;  // the value the report names, or "" when read
  } cases[] = {
      {"FO=calls-node2-trimmed-nightly.log", "calls-node2-trimmed-nightly.log"},
      {"fi=calls-node2-trimmed-nightly.log  ", "calls-node2-trimmed-nightly.log"},
      {"FI=" + thirty + "  x", thirty + "  x"},
      {"FO=" + thirty + "\t", thirty + "\t"},
      {"FI=   " + thirty.substr(2), "   " + thirty.substr(2)},
      {"FO=" + thirty, ""},
      {"FI=" + thirty + "     ", ""},
      {"LD=" + thirty + "beyond the field", ""},
      {"LK=" + thirty + "beyond the field", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunSettings s;
    try {
      ApplyConfigLine(c.line, s);
      EXPECT_EQ(c.refused, "") << "read without a failure";
      // An accepted row sets just one of the four settings, so joining them all gives that one
      // value whichever key the row used.
      EXPECT_EQ(s.input_path + s.output_path + (s.dump_patterns.empty() ? "" : s.dump_patterns[0]) +
                    (s.keep_patterns.empty() ? "" : s.keep_patterns[0]),
                thirty);
    } catch (const Failure& f) {
      EXPECT_EQ(f.ReportText(), "Bad file name: " + c.refused + " (longer than 30 characters)");
    }
  }
}

TEST(ConfigFile, LaterPathsWinAndEmptyValuesAreKept) {
  const RunSettings s = Apply({"FI=a.log", "FI=b.log", "FO=x.log", "FO="});
  EXPECT_EQ(s.input_path, "b.log");
  EXPECT_EQ(s.output_path, "");
}

// Input is checked before output and output before the dump list. An empty path counts as missing,
// but the dump list only needs an entry, so "LD=" with its empty pattern is enough. Keep patterns
// do not stand in for dump patterns.
TEST(ConfigFile, ChecksComeInOrder) {
  EXPECT_EQ(FindMissingSetting(Apply({})), MissingSetting::kInput);
  EXPECT_EQ(FindMissingSetting(Apply({"FI=", "FO=o", "LD=x"})), MissingSetting::kInput);
  EXPECT_EQ(FindMissingSetting(Apply({"FI=i", "LD=x"})), MissingSetting::kOutput);
  EXPECT_EQ(FindMissingSetting(Apply({"FI=i", "FO=o", "LK=k"})), MissingSetting::kDump);
  EXPECT_EQ(FindMissingSetting(Apply({"FI=i", "FO=o", "LD="})), std::nullopt);
}

// Each test gets its own folder, but Write uses one file name, so a second call within a test
// replaces the earlier configuration.
class ConfigFileOnDisk : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes) { return dir_.Write("test.cfg", bytes); }
  test_support::ScratchFolder dir_;
};

TEST_F(ConfigFileOnDisk, ReadingStopsWhenAListIsFull) {
  for (const std::string line_end : {"\r\n", "\n"}) {
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += "LK=p" + std::to_string(i) + line_end;
    // Past the 100th entry nothing is read, not even an overlong line.
    bytes += "FI=late.log" + line_end + std::string(40000, 'x') + line_end;
    RunSettings s;
    ReadConfigFile(Write(bytes), s);
    EXPECT_EQ(s.keep_patterns.size(), 100u);
    EXPECT_EQ(s.input_path, "");
    EXPECT_EQ(FindMissingSetting(s), MissingSetting::kInput);
    // Looked at for the notes, the rest of the file fails nothing.
    RunSettings noted;
    ConfigNotes notes;
    ReadConfigFile(Write(bytes), noted, Stop::Never(), &notes);
    EXPECT_EQ(noted.keep_patterns, s.keep_patterns);
    EXPECT_EQ(noted.input_path, "");
    ASSERT_EQ(notes.warnings.size(), 2u);
    EXPECT_EQ(notes.warnings[1].line, 101);
    EXPECT_EQ(notes.entries.size(), 100u);
  }
}

TEST_F(ConfigFileOnDisk, EverySettingIsNotedAsRead) {
  RunSettings s;
  ConfigNotes notes;
  ReadConfigFile(Write("; trim\r\nfi=in.log\r\n\r\nFo:out.log  \nLD=X\rlk\nXX=no\n"), s,
                 Stop::Never(), &notes);
  const std::vector<std::tuple<std::string, std::string, std::int64_t>> expected = {
      {"FI", "in.log", 2}, {"FO", "out.log", 4}, {"LD", "X", 5}, {"LK", "", 6}};
  std::vector<std::tuple<std::string, std::string, std::int64_t>> noted;
  for (const auto& entry : notes.entries) noted.emplace_back(entry.key, entry.value, entry.line);
  EXPECT_EQ(noted, expected);
}

// Every slip that the settings alone pass over in silence is warned of at its
// line, once, in file order; a clean configuration gets no warning.
TEST_F(ConfigFileOnDisk, SlipsAreWarnedOfAtTheirLines) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "LD=p" + std::to_string(i) + "\n";
  const std::string thirty(30, 'p');
  // Indented lines are judged by their first letters after the blanks, so the note "  First, a
  // note" is warned of just like "  FI caller.log".
  const std::string not_indented = "not read as a setting: the key must begin in character 1";
  const std::string not_read = "not read: the dump list was full at line 100";
  const struct {
    const char* what;
    std::string config;
    std::vector<std::string> warnings;  // "line: text"
  } cases[] = {
      {"clean", "FI=in.log\r\nFO=out.log\r\n; LD=x\r\nLD=" + thirty + "   \r\nLK=\r\n", {}},
      {"a value after a blank and =",
       "LD = Logoff (normal)\n",
       {"1: LD value begins with \"=\": \"= Logoff (normal)\" (the value starts at character 4)"}},
      {"values after blanks",
       "FI=   LOG.TXT\nLK=  Carrier\n",
       {"1: FI value begins with a blank: \"   LOG.TXT\"",
        "2: LK value begins with a blank: \"  Carrier\""}},
      {"a tab",
       "LK=Carrier Lost\t\nLD= \tx\n",
       {"1: LK value holds a tab: \"Carrier Lost^I\"", "2: LD value begins with a blank: \" ^Ix\"",
        "2: LD value holds a tab: \" ^Ix\""}},
      {"control characters",
       "LD=a\x01z\x1b\x7f\n",
       {"1: LD value holds a control character: \"a^Az^[^?\""}},
      {"patterns cut",
       "LD=" + thirty + "beyond\nLK=" + thirty + "  x\n",
       {"1: LD pattern cut to its first 30 characters: \"" + thirty + "\"",
        "2: LK pattern cut to its first 30 characters: \"" + thirty + "\""}},
      {"FI and FO again",
       "FI=a\nFO=b\nfi=c\nFO=d\nFO=e\n",
       {"3: FI replaces the FI of line 1: \"c\"", "4: FO replaces the FO of line 2: \"d\"",
        "5: FO replaces the FO of line 4: \"e\""}},
      {"a comment read as FI",
       "FI=in.log\nFirst the door lines\n",
       {"2: FI replaces the FI of line 1: \"st the door lines\""}},
      {"indented settings",
       " LD=x\n\tLK=y\n  FI caller.log\n  First, a note\n",
       {"1: " + not_indented, "2: " + not_indented, "3: " + not_indented}},
      {"no key",
       "LF=Carrier\nL1=x\n",
       {"1: not read as a setting: \"LF\" is not a key (FI, FO, LD, LK)"}},
      {"a full list",
       hundred + "; the FI below is lost\nFI=in.log\n\n  LK=k\n",
       {"100: the dump list is full (100 patterns): the lines after this one are not read",
        "102: " + not_read, "104: " + not_read}},
      {"a full list, nothing after", hundred + "; the end\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunSettings s;
    ConfigNotes notes;
    ReadConfigFile(Write(c.config), s, Stop::Never(), &notes);
    std::vector<std::string> warnings;
    for (const auto& w : notes.warnings) warnings.push_back(std::to_string(w.line) + ": " + w.text);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The signal needs a real handler, even an empty one: the default action of SIGUSR1 would end the
// test program, and an ignored signal would not interrupt the read.
void RecordNothing(int) {}

// A configuration that is a pipe: a signal interrupts the waiting read. Any
// other signal lets the read go on; a stop gives the reading up, whether or
// not a signal interrupts the wait.
TEST_F(ConfigFileOnDisk, InterruptedReadOfAPipe) {
  struct sigaction action {};
  action.sa_handler = RecordNothing;  // no SA_RESTART, as for the stop signals
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  const auto fifo = dir_ / "job.fifo";
  const struct {
    bool stop;
    bool signal;
  } cases[] = {{false, true}, {true, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stop ? "stop" : "no stop") + (c.signal ? ", signal" : ""));
    // The pipe of the previous row must go first, since mkfifo fails on a name that exists.
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Stop stop;
    // Taken here because the reading happens on the test's own thread; inside the lambda it would
    // name the writer.
    const pthread_t reader = pthread_self();
    // Opening a pipe for writing waits for a reader and the reverse, so the two ends need separate
    // threads.
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const std::string head = "FI=in.log\n";
      EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
      // Gives the reader time to take the first line and wait for more, so that the stop or signal
      // meets a waiting read.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // The stop is recorded before the signal is sent, so a read that the signal interrupts
      // already finds it.
      if (c.stop) stop.Record(SIGTERM);
      if (c.signal) pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::string rest = "FO=out.log\nLD=x\n";
      // The reader may be gone: a write to a pipe without one fails.
      ::signal(SIGPIPE, SIG_IGN);
      (void)!::write(fd, rest.data(), rest.size());
      ::close(fd);
    });
    RunSettings s;
    ReadConfigFile(fifo.string(), s, stop);
    writer.join();
    EXPECT_EQ(s.input_path, "in.log");
    // A stop makes ReadConfigFile return without a failure and keep what it had read: the first
    // line is there, the later ones are not. Without a stop the interrupted read goes on to the
    // pipe's end.
    EXPECT_EQ(s.output_path, c.stop ? "" : "out.log");
  }
  sigaction(SIGUSR1, &old, nullptr);
}

// Linux editors end lines with LF alone and may start the file with a UTF-8
// byte-order mark; CR LF and CR files read as before.
TEST_F(ConfigFileOnDisk, LinesEndAtCrLfCrOrLf) {
  // Only one whole mark at the very start of the file is dropped. Anywhere else its bytes take the
  // place of the key in characters 1 and 2, so that line sets nothing: after "mark twice" the
  // input path is empty, while LD on the next line is still read.
  const struct {
    const char* name;
    // The marks are literals of their own because a hex escape takes in every hex digit after it,
    // and the "F" of "FI" is one.
    std::string bytes;
    std::string input, output;
    std::vector<std::string> dump;
  } cases[] = {
      {"CR LF", "FI=in.log\r\nFO=out.log\r\nLD=x\r\n", "in.log", "out.log", {"x"}},
      {"CR", "FI=in.log\rFO=out.log\rLD=x\r", "in.log", "out.log", {"x"}},
      {"LF", "FI=in.log\nFO=out.log\nLD=x\n", "in.log", "out.log", {"x"}},
      {"LF, no last line end", "FI=in.log\nFO=out.log\nLD=x", "in.log", "out.log", {"x"}},
      {"mixed",
       "FI=in.log\nFO=out.log\r\nLD=x\rLD=y\n\rLD=z",
       "in.log",
       "out.log",
       {"x", "y", "z"}},
      {"blank lines", "\n\nFI=in.log\n\r\n\rFO=out.log\n", "in.log", "out.log", {}},
      {"mark",
       "\xEF\xBB\xBF"
       "FI=in.log\nFO=out.log\n",
       "in.log",
       "out.log",
       {}},
      {"mark, CR LF",
       "\xEF\xBB\xBF"
       "FI=in.log\r\nLD=x\r\n",
       "in.log",
       "",
       {"x"}},
      {"mark not first",
       "FI=in.log\n\xEF\xBB\xBF"
       "FO=out.log\n",
       "in.log",
       "",
       {}},
      {"part of a mark",
       "\xEF\xBB"
       "FI=in.log\nFO=out.log\n",
       "",
       "out.log",
       {}},
      {"mark twice",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "FI=in.log\nLD=x\n",
       "",
       "",
       {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSettings s;
    ReadConfigFile(Write(c.bytes), s);
    EXPECT_EQ(s.input_path, c.input);
    EXPECT_EQ(s.output_path, c.output);
    EXPECT_EQ(s.dump_patterns, c.dump);
  }
}

TEST_F(ConfigFileOnDisk, ReadAsTextLines) {
  RunSettings s;
  // NUL dropped, CR ends a line, nothing after 1Ah.
  constexpr char kBytes[] = "FI=in\0.log\rFO=out.log\r\nLD=x\x1aLD=y\r\n";
  // The explicit length keeps the bytes after the embedded NUL and leaves out the literal's own
  // terminator. The 1Ah also closes its line, so "LD=x" still counts.
  ReadConfigFile(Write(std::string(kBytes, sizeof kBytes - 1)), s);
  EXPECT_EQ(s.input_path, "in.log");
  EXPECT_EQ(s.output_path, "out.log");
  EXPECT_EQ(s.dump_patterns, std::vector<std::string>{"x"});
}

// A missing file in an existing folder has a failure kind of its own, apart from a missing folder
// and from a path that is itself a folder.
TEST_F(ConfigFileOnDisk, MissingFileMissingDirectoryAndADirectory) {
  RunSettings s;
  try {
    ReadConfigFile((dir_ / "none.cfg").string(), s);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::kConfigNotFound);
  }
  try {
    ReadConfigFile((dir_ / "nodir/none.cfg").string(), s);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "Path not found");
  }
  try {
    ReadConfigFile(dir_.path().string(), s);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "Path/File access error");
  }
}

// The failure names the line by its number, whichever line ends come before.
TEST_F(ConfigFileOnDisk, OverlongLineFails) {
  // One character more than the longest line allowed, 32,767.
  const std::string overlong(32768, 'x');
  // The long line is the third in each row, so CR LF must count as one line end. The last row
  // shows that a line fails for its length even when the file ends without closing it.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"CR LF", "FI=a\r\n; note\r\n" + overlong + "\r\n"},
      {"LF", "FI=a\n; note\n" + overlong + "\n"},
      {"CR, no end", "FI=a\r; note\r" + overlong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunSettings s;
    const std::string path = Write(c.text);
    try {
      ReadConfigFile(path, s);
      FAIL() << "no failure";
    } catch (const Failure& f) {
      EXPECT_EQ(f.ReportText(),
                "Illegal function call: " + path + " line 3 is longer than 32,767 characters");
    }
  }
}

}  // namespace
}  // namespace tarnsift::run
