// The one failure type of the program: raised where a failure happens, in any
// subsystem, and caught only by the failure handler of the run driver.
// It carries the kind, the message text the user sees, and a detail text:
// the path as typed, perhaps with where in the file and why, a sentence on
// what went wrong when no file is concerned, or nothing.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tarnsift {

// What went wrong. A host error maps to the kind named for its message
// (FailureKindFromErrno); the program's own causes are named for what
// happened, and several of them share one message (FailureMessage).
enum class FailureKind {
  // What the host reported.
  kBadFileName,
  kPathNotFound,
  kPathFileAccess,
  kPermissionDenied,
  kTooManyFiles,
  kDiskFull,
  kDeviceIo,
  kOutOfMemory,
  // The program's own causes, and their messages.
  kConfigNotFound,     // the configuration file is missing
  kInputNotFound,      // the input file is missing: "File not found"
  kConfigPathTooLong,  // a path longer than its field: "Bad file name"
  kForeignLink,        // the output is another user's link: "Permission denied"
  kOutputIsInput,      // "File already open"
  kOutputInUse,        // another run holds the output: "Path/File access error"
  kInputInUse,         // another run replacing the input holds it: the same
  kNotReplaceable,     // the input cannot be replaced by a rename: the same
  kOwnerNotGiven,      // the copy could not take the input's owner: "Permission denied"
  kLineTooLong,        // an input line past the limit: "Illegal function call"
  kLineFeedsOnly,      // an input that ends in its first line, which holds LFs: the same
  kConfigLineTooLong,  // a configuration line past the limit: the same
  kScreenTooNarrow,    // a column that only a narrower terminal lacks: the same
  kCursorOffScreen,    // a position off the 25 by 80 screen: the same
  kColourOutOfRange,   // the same
};

// The message shown for a kind, e.g. "Disk full".
std::string_view FailureMessage(FailureKind kind);

// Maps a host error number met while opening, reading or writing a file.
FailureKind FailureKindFromErrno(int error_number);

class Failure : public std::exception {
 public:
  Failure(FailureKind kind, std::string detail = {});

  FailureKind kind() const { return kind_; }
  std::string_view message() const { return FailureMessage(kind_); }
  // The path as typed (for a too-long line, with its number and why), what
  // went wrong when no file is concerned, or empty.
  const std::string& detail() const { return detail_; }
  // "Disk full: caller2.log", or just the message without a detail.
  std::string ReportText() const;
  const char* what() const noexcept override;

 private:
  FailureKind kind_;
  std::string detail_;
  std::string what_;
};

// Raises the failure for a host error met on the file at `path`.
[[noreturn]] void RaiseFileError(int error_number, const std::string& path);
// Raises the failure for an open of `path` that failed: a missing file in an
// existing directory is `missing_kind`, anything else as RaiseFileError.
[[noreturn]] void RaiseOpenError(int error_number, const std::string& path,
                                 FailureKind missing_kind);

}  // namespace tarnsift
