#include "base/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace tarnsift {
namespace {

// With a detail, the report is the message, a colon, a blank and the detail unchanged; without
// one, the message stands alone.
TEST(Failure, ReportNamesTheFileAsTyped) {
  EXPECT_EQ(Failure(FailureKind::kDiskFull, "caller2.log").ReportText(), "Disk full: caller2.log");
  EXPECT_EQ(Failure(FailureKind::kCursorOffScreen).ReportText(), "Illegal function call");
}

// Each cause has the fixed message of the failures it is one of.
TEST(Failure, CausesShareTheirMessages) {
  const struct {
    FailureKind kind;
    std::string_view message;
  } cases[] = {
      {FailureKind::kConfigNotFound, "TARNSIFT.CFG not found in this directory"},
      {FailureKind::kInputNotFound, "File not found"},
      {FailureKind::kConfigPathTooLong, "Bad file name"},
      {FailureKind::kForeignLink, "Permission denied"},
      {FailureKind::kOutputIsInput, "File already open"},
      {FailureKind::kOutputInUse, "Path/File access error"},
      {FailureKind::kInputInUse, "Path/File access error"},
      {FailureKind::kNotReplaceable, "Path/File access error"},
      {FailureKind::kOwnerNotGiven, "Permission denied"},
      {FailureKind::kLineTooLong, "Illegal function call"},
      {FailureKind::kLineFeedsOnly, "Illegal function call"},
      {FailureKind::kConfigLineTooLong, "Illegal function call"},
      {FailureKind::kScreenTooNarrow, "Illegal function call"},
      {FailureKind::kCursorOffScreen, "Illegal function call"},
      {FailureKind::kColourOutOfRange, "Illegal function call"},
      {FailureKind::kOutOfMemory, "Out of memory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureMessage(c.kind), c.message) << static_cast<int>(c.kind);
  }
}

// ENOENT is left to the next test, because its kind depends on the path as well as the number.
TEST(Failure, HostErrorsMapToMessages) {
  const struct {
    int error_number;
    std::string_view message;
  } cases[] = {
      {ENOTDIR, "Path not found"},
      {EACCES, "Permission denied"},
      {EROFS, "Permission denied"},
      {EPERM, "Permission denied"},
      {EISDIR, "Path/File access error"},
      {ETXTBSY, "Path/File access error"},
      {ENXIO, "Path/File access error"},
      {EBUSY, "Path/File access error"},
      {EEXIST, "Path/File access error"},
      {ENODEV, "Path/File access error"},
      {EOPNOTSUPP, "Path/File access error"},
      {EINVAL, "Path/File access error"},
      {EMFILE, "Too many files"},
      {ENFILE, "Too many files"},
      {ENOSPC, "Disk full"},
      {EDQUOT, "Disk full"},
      {EFBIG, "Disk full"},
      {EIO, "Device I/O error"},
      {ENAMETOOLONG, "Bad file name"},
      {ELOOP, "Bad file name"},
      {ENOMEM, "Out of memory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureMessage(FailureKindFromErrno(c.error_number)), c.message)
        << "errno " << c.error_number;
  }
}

TEST(Failure, MissingFileTellsFileFromDirectory) {
  const auto dir = std::filesystem::temp_directory_path();
  try {
    RaiseOpenError(ENOENT, (dir / "no-such-file.log").string(), FailureKind::kInputNotFound);
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::kInputNotFound);
  }
  try {
    // Here the parent directory is what is missing, so kPathNotFound replaces the kind the caller
    // passed.
    RaiseOpenError(ENOENT, (dir / "no-such-dir/x.log").string(), FailureKind::kInputNotFound);
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::kPathNotFound);
  }
  try {
    // A bare name has no directory part that could be missing, so the caller's kind stands.
    RaiseOpenError(ENOENT, "plain.log", FailureKind::kConfigNotFound);
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::kConfigNotFound);
  }
}

}  // namespace
}  // namespace tarnsift
