#include "filter/replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/failure.h"
#include "base/file_identity.h"

namespace tarnsift::filter {

namespace {

// The folder that holds `path`'s last component.
std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool InGroup(gid_t group) {
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == group) return true;
  }
  return false;
}

// Only root may give a file another owner; an owner may give it a group
// of its own.
bool MayGiveOwner(const struct stat& input) {
  const uid_t user = ::geteuid();
  return user == 0 || (user == input.st_uid && InGroup(input.st_gid));
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) RaiseFileError(errno, folder);
  // EINVAL: a file system that cannot write a folder to disk on its own.
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
  const int error_number = errno;
  ::close(fd);
  if (!synced) RaiseFileError(error_number, folder);
}

}  // namespace

void RefuseUnreplaceable(const std::string& input_path, const std::string& output_path) {
  struct stat input {};
  if (::lstat(input_path.c_str(), &input) != 0) {
    RaiseOpenError(errno, input_path, FailureKind::kInputNotFound);
  }
  // A link would be replaced itself, and its target left as it was.
  if (!S_ISREG(input.st_mode)) {
    throw Failure(FailureKind::kNotReplaceable,
                  input_path + " (not a regular file: --replace renames the copy over it)");
  }
  struct stat output {};
  if (::lstat(output_path.c_str(), &output) == 0) {
    if (!S_ISREG(output.st_mode)) {
      throw Failure(FailureKind::kNotReplaceable,
                    output_path + " (not a regular file: --replace renames it over the input)");
    }
  } else if (errno != ENOENT || ::stat(FolderOf(output_path).c_str(), &output) != 0) {
    RaiseFileError(errno, output_path);
  }
  if (output.st_dev != input.st_dev) {
    throw Failure(FailureKind::kNotReplaceable, output_path + " (not on the file system of " +
                                                    input_path + ": --replace renames it there)");
  }
  // Else the rename would fail only after the whole copy, and name the copy.
  if (::faccessat(AT_FDCWD, FolderOf(input_path).c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EROFS)) {
    throw Failure(
        FailureKind::kPermissionDenied,
        input_path + " (its folder may not be written: --replace renames the copy there)");
  }
  if (!MayGiveOwner(input)) {
    throw Failure(FailureKind::kOwnerNotGiven,
                  input_path +
                      " (--replace gives the copy its owner and group: run as its "
                      "owner, in its group, or as root)");
  }
}

void LockInput(int fd, const std::string& input_path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EWOULDBLOCK) {
      throw Failure(FailureKind::kInputInUse, input_path + " (in use by another run)");
    }
    if (errno != EINTR) break;
  }
  // Another run may have renamed its copy over the log between our open and
  // our lock: what we hold is then the old file, and its trim would replace
  // the new log.
  if (!NamesOpenFile(input_path, fd)) {
    throw Failure(FailureKind::kInputInUse, input_path + " (replaced by another run)");
  }
}

void PutInPlace(const std::string& output_path, const std::string& input_path, int input_fd) {
  // A log moved away during the run: the file now at its name is not the
  // one trimmed, and would be lost under the copy.
  if (!NamesOpenFile(input_path, input_fd)) {
    throw Failure(FailureKind::kNotReplaceable,
                  input_path + " (moved or replaced during the run: nothing was renamed)");
  }
  if (::rename(output_path.c_str(), input_path.c_str()) != 0) {
    RaiseFileError(errno, output_path);
  }
  const std::string folder = FolderOf(input_path);
  SyncFolder(folder);
  struct stat one {};
  struct stat other {};
  const std::string output_folder = FolderOf(output_path);
  if (::stat(folder.c_str(), &one) != 0 || ::stat(output_folder.c_str(), &other) != 0 ||
      one.st_ino != other.st_ino || one.st_dev != other.st_dev) {
    SyncFolder(output_folder);
  }
}

}  // namespace tarnsift::filter
