#include "run/command_line.h"

#include <gtest/gtest.h>

namespace tarnsift::run {
namespace {

TEST(CommandLine, WordsJoinWithSingleBlanks) {
  const char* argv[] = {"tarnsift", "my", "file.cfg", "/ns"};
  EXPECT_EQ(JoinCommandTail(4, argv), "my file.cfg /ns");
  const char* none[] = {"tarnsift"};
  EXPECT_EQ(JoinCommandTail(1, none), "");
}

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

}  // namespace
}  // namespace tarnsift::run
