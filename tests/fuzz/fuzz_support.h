// Helpers shared by the fuzz targets: a private scratch folder for the files
// a target writes, a check that crashes on a broken expectation, and a plain
// reference of how a text file splits into lines, written for clarity only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnsift::fuzz {

constexpr std::size_t kLineLimit = 32767;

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

// The lines of a text file. Zero bytes are taken out of the stream first;
// the data ends at 1Ah. A carriage return ends a line and takes a line feed
// right after it along; a line feed stays in the line, and so does a carriage
// return right after such a kept line feed.
struct ReferenceLines {
  std::vector<std::string> lines;
  // Set when the line after the last one in `lines` is too long to read.
  bool too_long_next = false;
};

// The bytes up to the first 1Ah, zero bytes dropped.
inline std::string DataBeforeEnd(std::string_view bytes) {
  std::string data;
  for (const char c : bytes) {
    if (c == '\x1a') break;
    if (c != '\0') data.push_back(c);
  }
  return data;
}

inline ReferenceLines SplitReferenceLines(std::string_view bytes) {
  const std::string data = DataBeforeEnd(bytes);
  ReferenceLines result;
  std::size_t i = 0;
  while (i < data.size()) {
    std::string line;
    bool after_kept_line_feed = false;
    while (i < data.size()) {
      const char c = data[i++];
      if (c == '\r' && !after_kept_line_feed) {
        if (i < data.size() && data[i] == '\n') ++i;
        break;
      }
      line.push_back(c);
      after_kept_line_feed = c == '\n';
    }
    if (line.size() > kLineLimit) {
      result.too_long_next = true;
      break;
    }
    result.lines.push_back(std::move(line));
  }
  return result;
}

}  // namespace tarnsift::fuzz
