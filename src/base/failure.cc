/*
 * Turns a failed call or one of the program's own causes into a Failure with its text. An errno
 * goes through FailureKindFromErrno to a kind, the kind through FailureMessage to a message, and
 * ReportText joins that to the detail. RaiseOpenError first singles out a missing file and leaves
 * the rest to RaiseFileError.
 */
#include "base/failure.h"

#include <sys/stat.h>

#include <cerrno>

namespace tarnsift {

// The switch has no default, so a compiler that warns of unhandled enumerators points out a new
// kind without a message. The views are of string literals and never dangle.
std::string_view FailureMessage(FailureKind kind) {
  switch (kind) {
    case FailureKind::kConfigNotFound: return "TARNSIFT.CFG not found in this directory";
    case FailureKind::kInputNotFound: return "File not found";
    case FailureKind::kBadFileName:
    case FailureKind::kConfigPathTooLong: return "Bad file name";
    case FailureKind::kPathNotFound: return "Path not found";
    case FailureKind::kPathFileAccess:
    case FailureKind::kOutputInUse:
    case FailureKind::kInputInUse:
    case FailureKind::kNotReplaceable: return "Path/File access error";
    case FailureKind::kPermissionDenied:
    case FailureKind::kForeignLink:
    case FailureKind::kOwnerNotGiven: return "Permission denied";
    case FailureKind::kTooManyFiles: return "Too many files";
    case FailureKind::kOutputIsInput: return "File already open";
    case FailureKind::kDiskFull: return "Disk full";
    case FailureKind::kDeviceIo: return "Device I/O error";
    case FailureKind::kLineTooLong:
    case FailureKind::kLineFeedsOnly:
    case FailureKind::kConfigLineTooLong:
    case FailureKind::kScreenTooNarrow:
    case FailureKind::kCursorOffScreen:
    case FailureKind::kColourOutOfRange: return "Illegal function call";
    case FailureKind::kOutOfMemory: return "Out of memory";
  }
  return "Device I/O error";
}

// A number not listed, such as EIO, becomes kDeviceIo, so every number gives a kind.
FailureKind FailureKindFromErrno(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR: return FailureKind::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return FailureKind::kPermissionDenied;
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
    case EEXIST:
    case ENXIO:
    case ENODEV:
    case EOPNOTSUPP:
    case EINVAL: return FailureKind::kPathFileAccess;
    case EMFILE:
    case ENFILE: return FailureKind::kTooManyFiles;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return FailureKind::kDiskFull;
    case ENAMETOOLONG:
    case ELOOP:
    case EILSEQ: return FailureKind::kBadFileName;
    case ENOMEM: return FailureKind::kOutOfMemory;
    default: return FailureKind::kDeviceIo;
  }
}

// ReportText reads kind_ and detail_, so what_ must stay declared after both.
Failure::Failure(FailureKind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), what_(ReportText()) {}

std::string Failure::ReportText() const {
  std::string text(message());
  if (!detail_.empty()) {
    text += ": ";
    text += detail_;
  }
  return text;
}

// The text was built in the constructor, so nothing is allocated here, where a throw would end the
// program.
const char* Failure::what() const noexcept { return what_.c_str(); }

namespace {

// True when the directory part of `path` names an existing directory.
bool DirectoryOfPathExists(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return true;
  // For "/in.log" the slash is at 0 and the cut would leave an empty name, which stat refuses;
  // "logs/in.log" gives "logs".
  const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void RaiseFileError(int error_number, const std::string& path) {
  throw Failure(FailureKindFromErrno(error_number), path);
}

void RaiseOpenError(int error_number, const std::string& path, FailureKind missing_kind) {
  // ENOENT can mean the file or a directory above it. An empty path has no slash and would pass
  // the directory test, so it is ruled out first.
  if (error_number == ENOENT && !path.empty() && DirectoryOfPathExists(path)) {
    throw Failure(missing_kind, path);
  }
  RaiseFileError(error_number, path);
}

}  // namespace tarnsift
