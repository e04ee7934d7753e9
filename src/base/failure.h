// The one failure type of the program: raised where a failure happens, in any
// subsystem, and caught only by the failure handler of the run driver.
// It carries the kind, the message text the user sees, and a location text
// (a path as typed, perhaps with where in the file, or empty).
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tarnsift {

enum class FailureKind {
  kConfigNotFound,  // the configuration file does not exist
  kFileNotFound,    // the input file does not exist
  kBadFileName,
  kPathNotFound,
  kPathFileAccess,
  kPermissionDenied,
  kTooManyFiles,
  kFileAlreadyOpen,
  kDiskFull,
  kDeviceIo,
  kIllegalFunctionCall,
  kOutOfMemory,
};

// The message shown for a kind, e.g. "Disk full".
std::string_view FailureMessage(FailureKind kind);

// Maps a host error number met while opening, reading or writing a file.
FailureKind FailureKindFromErrno(int error_number);

class Failure : public std::exception {
 public:
  Failure(FailureKind kind, std::string location = {});

  FailureKind kind() const { return kind_; }
  std::string_view message() const { return FailureMessage(kind_); }
  // The path as typed (for a too-long line, with its number and why), what
  // went wrong when no file is concerned, or empty.
  const std::string& location() const { return location_; }
  // "Disk full: caller2.log", or just the message without a location.
  std::string ReportText() const;
  const char* what() const noexcept override;

 private:
  FailureKind kind_;
  std::string location_;
  std::string what_;
};

// Raises the failure for a host error met on the file at `path`.
[[noreturn]] void RaiseFileError(int error_number, const std::string& path);
// Raises the failure for an open of `path` that failed: a missing file in an
// existing directory is `missing_kind`, anything else as RaiseFileError.
[[noreturn]] void RaiseOpenError(int error_number, const std::string& path,
                                 FailureKind missing_kind);

}  // namespace tarnsift
