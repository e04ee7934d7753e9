/*
 * Checks how the program's words become a CommandLine. JoinCommandTail turns the words after the
 * program name into one string, and ParseCommandTail splits such a string into a configuration
 * path and a quiet switch at its end. ParseCommandLine first takes leading double-dash words as
 * options, then reads what remains by the same path and switch rules.
 */
#include "run/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnsift::run {
namespace {

TEST(CommandLine, WordsJoinWithSingleBlanks) {
  const char* argv[] = {"tarnsift", "my", "file.cfg", "/ns"};
  EXPECT_EQ(JoinCommandTail(4, argv), "my file.cfg /ns");
  const char* none[] = {"tarnsift"};
  EXPECT_EQ(JoinCommandTail(1, none), "");
}

// The switch is taken off the very end, then the blanks before it go; what is left is the path, or
// tarnsift.cfg when nothing is left. "my.cfg/Ns" shows that no blank is needed before the switch.
// Double-dash words mean nothing at this level, so "--help" is a path here.
TEST(CommandLine, TailGivesPathAndQuietSwitch) {
  const struct {
    std::string_view tail;
    std::string path;
    bool quiet;
  } cases[] = {
      {"", "tarnsift.cfg", false},
      {"   ", "tarnsift.cfg", false},
      {"my.cfg", "my.cfg", false},
      {"  My.Cfg", "My.Cfg", false},  // leading blanks go, case stays
      {"my.cfg /ns", "my.cfg", true},
      {"my.cfg   /NS", "my.cfg", true},  // blanks before the switch go
      {"/NS", "tarnsift.cfg", true},
      {"/ns", "tarnsift.cfg", true},
      {"/ns ", "/ns ", false},              // a blank after it: part of the path
      {"/NS my.cfg", "/NS my.cfg", false},  // only the last three characters count
      {"c:\\jobs\\log.cfg /ns", "c:\\jobs\\log.cfg", true},
      {"my.cfg/Ns", "my.cfg", true},
      {"--help", "--help", false},
  };
  for (const auto& c : cases) {
    const CommandLine line = ParseCommandTail(c.tail);
    EXPECT_EQ(line.config_path, c.path) << "tail '" << c.tail << "'";
    EXPECT_EQ(line.quiet_mode, c.quiet) << "tail '" << c.tail << "'";
  }
}

// Help or version wins even over an earlier unknown option, and unknown_option then stays empty;
// of two unknown options the first is reported. The words after the options are parsed in each
// case, so "--help job.cfg /NS" still sets path and quiet mode.
TEST(CommandLine, LeadingDoubleDashWordsAreOptions) {
  const struct {
    std::vector<const char*> words;
    Request request;
    std::string unknown;
    std::string path;
    bool quiet;
    // Rows may leave out these last two values, but one that expects only check must spell out
    // false for replace first.
    bool replace = false;
    bool check = false;
  } cases[] = {
      {{}, Request::kRun, "", "tarnsift.cfg", false},
      {{"--replace", "trim.cfg", "/NS"}, Request::kRun, "", "trim.cfg", true, true},
      {{"--replace", "--help"}, Request::kHelp, "", "tarnsift.cfg", false, true},
      {{"trim.cfg", "--replace"}, Request::kRun, "", "trim.cfg --replace", false},
      {{"--help"}, Request::kHelp, "", "tarnsift.cfg", false},
      {{"--version"}, Request::kVersion, "", "tarnsift.cfg", false},
      {{"--help", "job.cfg", "/NS"}, Request::kHelp, "", "job.cfg", true},
      {{"--frobnicate", "job.cfg"}, Request::kUnknownOption, "--frobnicate", "job.cfg", false},
      {{"--x", "--y"}, Request::kUnknownOption, "--x", "tarnsift.cfg", false},
      {{"--frobnicate", "--version"}, Request::kVersion, "", "tarnsift.cfg", false},
      {{"--check", "job.cfg", "/NS"}, Request::kRun, "", "job.cfg", true, false, true},
      {{"--check", "--replace"}, Request::kRun, "", "tarnsift.cfg", false, true, true},
      {{"--check", "--help"}, Request::kHelp, "", "tarnsift.cfg", false, false, true},
      {{"--check", "--x"}, Request::kUnknownOption, "--x", "tarnsift.cfg", false, false, true},
      {{"job.cfg", "--check"}, Request::kRun, "", "job.cfg --check", false},
      {{"--HELP"}, Request::kUnknownOption, "--HELP", "tarnsift.cfg", false},
      // Only a leading word names an option; "--" alone is no option name.
      {{"job.cfg", "--help"}, Request::kRun, "", "job.cfg --help", false},
      {{"--"}, Request::kRun, "", "--", false},
      {{"-h"}, Request::kRun, "", "-h", false},
  };
  for (const auto& c : cases) {
    // The program name comes first, so an empty row still passes a count of 1.
    std::vector<const char*> argv{"tarnsift"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const CommandLine line = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    const std::string shown = ::testing::PrintToString(c.words);
    EXPECT_EQ(line.request, c.request) << shown;
    EXPECT_EQ(line.unknown_option, c.unknown) << shown;
    EXPECT_EQ(line.config_path, c.path) << shown;
    EXPECT_EQ(line.quiet_mode, c.quiet) << shown;
    EXPECT_EQ(line.replace, c.replace) << shown;
    EXPECT_EQ(line.check, c.check) << shown;
  }
}

}  // namespace
}  // namespace tarnsift::run
