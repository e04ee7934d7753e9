// Whether two names or descriptors are one file, by device and inode, as the
// output's refusal of the input and the choice of where reports go need it.
// Shared by every layer; knows nothing of the program's other parts.
#pragma once

#include <sys/stat.h>

#include <string>

namespace tarnsift {

// The same file: the same device and inode.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when both descriptors are open on the same file (a terminal counts as
// the file of its device); false when either cannot be looked at.
bool SameOpenFile(int fd, int other_fd);

// True when `path` names the file open on `fd`, following symbolic links (so
// /dev/stdout names standard output's file).
bool NamesOpenFile(const std::string& path, int fd);

}  // namespace tarnsift
