// The output file a run creates is ready to take the input's place: the
// input's permission bits under the umask and, where the user may give them,
// its owner and group. An existing output, and the output of a pipe, are
// left as they would be without that.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/fault_helpers.h"
#include "e2e/program_runner.h"

namespace tarnsift::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kBoard = 4242;  // the board's group, which only its user is in

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

TEST(OutputOwner, NewOutputTakesTheInputsModeAndOwnerWhereTheUserMay) {
  if (const std::string why = WhyNobodyCannotRun(); !why.empty()) GTEST_SKIP() << why;
  const std::string log = CallerLog(200, 3);
  // The board's user: not the input's owner, but in its group.
  const std::string as_board_user =
      "setpriv --reuid=65534 --regid=65534 --groups=" + std::to_string(kBoard) + " ";
  // An existing output is 0:0 0600; a dangling link is root's, to made.log.
  enum Setup { kNewOutput, kExistingOutput, kPipeInput, kDanglingLink };
  const struct {
    const char* name;
    std::string user;  // words before the program, "" for root
    Setup setup;
    Owner input, expected;
  } cases[] = {
      {"root, new output", "", kNewOutput, {kNobody, kBoard, 0660}, {kNobody, kBoard, 0660}},
      {"root, only the group not root's", "", kNewOutput, {0, kBoard, 0640}, {0, kBoard, 0640}},
      {"root, only the owner not root", "", kNewOutput, {kNobody, 0, 0640}, {kNobody, 0, 0640}},
      {"root, existing output", "", kExistingOutput, {kNobody, kBoard, 0660}, {0, 0, 0600}},
      {"in its group", as_board_user, kNewOutput, {0, kBoard, 0660}, {kNobody, kBoard, 0660}},
      {"not in its group", AsNobody(), kNewOutput, {0, 0, 0606}, {kNobody, kNobody, 0604}},
      {"root, pipe input", "", kPipeInput, {kNobody, kBoard, 0600}, {0, 0, 0664}},
      {"root, through a dangling link",
       "",
       kDanglingLink,
       {kNobody, kBoard, 0660},
       {kNobody, kBoard, 0660}},
  };
  for (const auto& c : cases) {
    ScratchFolder dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string in = c.setup == kPipeInput ? "in.fifo" : "in.log";
    dir.Write("log.src", log);
    dir.Write("job.cfg", "FI=" + in + "\r\nFO=out.log\r\nLD=" + kDumpWord + "\r\n");
    if (c.setup == kPipeInput) {
      ASSERT_EQ(mkfifo((dir / in).c_str(), 0600), 0);
    } else {
      dir.Write(in, log);
    }
    ASSERT_EQ(chown((dir / in).c_str(), c.input.uid, c.input.gid), 0);
    ASSERT_EQ(chmod((dir / in).c_str(), c.input.mode), 0);
    if (c.setup == kExistingOutput) {
      dir.Write("out.log", "old\r\n");
      ASSERT_EQ(chmod((dir / "out.log").c_str(), 0600), 0);
    }
    if (c.setup == kDanglingLink) fs::create_symlink("made.log", dir / "out.log");
    const std::string feed = c.setup == kPipeInput ? "cat log.src >in.fifo & " : "";
    const ProgramResult r = RunShellIn(
        dir.path(), "umask 002; " + feed + c.user + ShellQuote(TARNSIFT_BINARY) + " job.cfg /NS");
    EXPECT_EQ(r.exit_status, 0) << c.name << "\n" << r.output;
    EXPECT_EQ(dir.Read("out.log"), WithoutDumpLines(log)) << c.name;
    struct stat out {};
    ASSERT_EQ(stat((dir / "out.log").c_str(), &out), 0) << c.name;
    EXPECT_EQ(out.st_uid, c.expected.uid) << c.name;
    EXPECT_EQ(out.st_gid, c.expected.gid) << c.name;
    EXPECT_EQ(out.st_mode & 07777, c.expected.mode) << c.name;
  }
}

// A symbolic link as the output is followed only when its owner is the user
// of the run or root; another user's link, planted where it may write, is
// refused so that a run as root cannot be made to overwrite any file.
TEST(OutputOwner, OutputLinkIsFollowedOnlyWhenOwnedByTheUserOrRoot) {
  if (const std::string why = WhyNobodyCannotRun(); !why.empty()) GTEST_SKIP() << why;
  const std::string log = CallerLog(200, 3);
  constexpr uid_t kOtherUser = 4243;
  const struct {
    const char* name;
    std::string user;  // words before the program, "" for root
    uid_t link_owner;
    bool followed;
  } cases[] = {
      {"root, another user's link", "", kNobody, false},
      {"root, its own link", "", 0, true},
      {"nobody, its own link", AsNobody(), kNobody, true},
      {"nobody, root's link", AsNobody(), 0, true},
      {"nobody, another user's link", AsNobody(), kOtherUser, false},
  };
  for (const auto& c : cases) {
    ScratchFolder dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    dir.Write("in.log", log);
    ASSERT_EQ(chmod((dir / "in.log").c_str(), 0644), 0);
    dir.Write("job.cfg", "FI=in.log\r\nFO=out.log\r\nLD=" + std::string(kDumpWord) + "\r\n");
    dir.Write("target", "secret\r\n");
    ASSERT_EQ(chmod((dir / "target").c_str(), 0666), 0);
    fs::create_symlink(dir / "target", dir / "out.log");
    ASSERT_EQ(lchown((dir / "out.log").c_str(), c.link_owner, c.link_owner), 0);
    const ProgramResult r =
        RunShellIn(dir.path(), c.user + ShellQuote(TARNSIFT_BINARY) + " job.cfg /NS");
    if (c.followed) {
      EXPECT_EQ(r.exit_status, 0) << c.name << "\n" << r.output;
      EXPECT_EQ(dir.Read("target"), WithoutDumpLines(log)) << c.name;
    } else {
      EXPECT_EQ(r.exit_status, 1) << c.name << "\n" << r.output;
      EXPECT_EQ(ReportLine(r.output), "Permission denied: out.log (a link owned by another user)")
          << c.name;
      EXPECT_EQ(dir.Read("target"), "secret\r\n") << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(dir / "out.log")) << c.name;
  }
}

}  // namespace
}  // namespace tarnsift::e2e
