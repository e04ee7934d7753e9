// Helpers shared by the fuzz targets: a private scratch folder for the files
// a target writes, and a check that crashes on a broken expectation.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tarnsift::fuzz {

// A mismatch must reach libFuzzer as a crash, with a word on what broke.
inline void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// A folder of this process under $TMPDIR (else /dev/shm, else /tmp) for the
// files a target writes; removed with them when the process ends normally.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0')
      base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    folder_ = std::string(base) + "/tarnsift-fuzz-XXXXXX";
    Require(mkdtemp(folder_.data()) != nullptr, "cannot create the scratch folder");
  }
  ~Scratch() {
    for (const std::string& path : paths_) unlink(path.c_str());
    rmdir(folder_.c_str());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The path of a file in the folder, to be removed with it.
  std::string Path(const char* name) {
    const std::string path = folder_ + "/" + name;
    for (const std::string& known : paths_) {
      if (known == path) return known;
    }
    return paths_.emplace_back(path);
  }

 private:
  std::string folder_;
  std::vector<std::string> paths_;
};

inline std::string ScratchPath(const char* name) {
  static Scratch scratch;
  return scratch.Path(name);
}

inline void WriteWholeFile(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Require(fd >= 0, "cannot create a scratch file");
  while (!bytes.empty()) {
    const ssize_t done = write(fd, bytes.data(), bytes.size());
    Require(done > 0, "cannot write a scratch file");
    bytes.remove_prefix(static_cast<std::size_t>(done));
  }
  close(fd);
}

inline std::string ReadWholeFile(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char block[8192];
  ssize_t got;
  while ((got = read(fd, block, sizeof block)) > 0)
    bytes.append(block, static_cast<std::size_t>(got));
  close(fd);
  return bytes;
}

}  // namespace tarnsift::fuzz
