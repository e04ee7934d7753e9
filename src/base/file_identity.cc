/*
 * SameFile runs only after both status calls succeed, so false may mean a failed look, not two
 * different files.
 */
#include "base/file_identity.h"

namespace tarnsift {

bool SameOpenFile(int fd, int other_fd) {
  struct stat a {};
  struct stat b {};
  return ::fstat(fd, &a) == 0 && ::fstat(other_fd, &b) == 0 && SameFile(a, b);
}

bool NamesOpenFile(const std::string& path, int fd) {
  struct stat named {};
  struct stat open {};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && SameFile(named, open);
}

}  // namespace tarnsift
