#include "run/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/ascii.h"
#include "base/failure.h"
#include "base/stop_io.h"
#include "filter/filter.h"
#include "filter/text_lines.h"

namespace tarnsift::run {

namespace {

// A line past this length fails as an input line would.
constexpr std::size_t kMaxConfigLineLength = filter::kMaxLineLength;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kTooLongPath = " (longer than 30 characters)";

std::string_view WithoutTrailingBlanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Characters 4 to 33, with trailing blanks (code 32 only) removed.
std::string_view ValueOf(std::string_view line) {
  if (line.size() <= 3) return {};
  return WithoutTrailingBlanks(line.substr(3, kMaxValueLength));
}

// A cut path would name another file, so a path is refused instead.
std::string_view PathValueOf(std::string_view line) {
  const std::string_view whole = line.size() <= 3 ? std::string_view{} : line.substr(3);
  const std::string_view typed = WithoutTrailingBlanks(whole);
  if (typed.size() > kMaxValueLength) {
    throw Failure(FailureKind::kConfigPathTooLong, std::string(typed) + std::string(kTooLongPath));
  }
  return typed;
}

bool ListsHaveRoom(const RunSettings& settings) {
  return settings.dump_patterns.size() < kMaxPatterns &&
         settings.keep_patterns.size() < kMaxPatterns;
}

// The configuration file as lines. Unlike an input log, a line feed on its
// own also ends a line, since Linux editors write those; CR LF and CR files
// read as they always did. Zero bytes are dropped and 1Ah ends the data.
class ConfigLines {
 public:
  ConfigLines(const std::string& path, const Stop& stop) : path_(path), stop_(stop) {
    const Opened opened = OpenUnlessStopped(path, O_RDONLY, 0, stop_);
    if (opened.stopped) return;
    if (opened.fd < 0) RaiseOpenError(opened.error_number, path_, FailureKind::kConfigNotFound);
    fd_ = opened.fd;
    may_wait_ = opened.may_wait;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd_);  // no destructor runs for a constructor that throws
      fd_ = -1;
      RaiseFileError(EISDIR, path_);
    }
  }
  ~ConfigLines() {
    if (fd_ >= 0) ::close(fd_);
  }
  ConfigLines(const ConfigLines&) = delete;
  ConfigLines& operator=(const ConfigLines&) = delete;

  // Replaces `line` with the next line; false at the end of the data, or
  // when a stop signal interrupted the reading.
  bool Next(std::string& line) {
    line.clear();
    ++line_number_;
    bool any = false;
    while (!ended_) {
      if (pos_ == end_ && !Fill()) {
        ended_ = true;
        break;
      }
      const char c = buffer_[pos_++];
      any = true;
      if (bom_matched_ >= 0 && TakeByteOrderMark(c, line)) continue;
      if (c == '\0') continue;
      if (c == '\n' && skip_lf_) {
        skip_lf_ = false;
        continue;
      }
      skip_lf_ = false;
      if (c == '\r' || c == '\n') {
        skip_lf_ = c == '\r';
        return true;
      }
      if (c == '\x1a') {
        ended_ = true;
        break;
      }
      if (line.size() == kMaxConfigLineLength) {
        // Any line end ends a line here, so no note on line feeds is wanted.
        throw Failure(FailureKind::kConfigLineTooLong,
                      filter::TooLongLineText(path_, line_number_));
      }
      line += c;
    }
    return any && !Stopped();
  }

 private:
  bool Stopped() const { return stop_.stopped(); }

  // Matches the file's first bytes against the byte-order mark; true while
  // `c` is consumed by it. A partial match is given back as ordinary bytes.
  bool TakeByteOrderMark(char c, std::string& line) {
    const auto matched = static_cast<std::size_t>(bom_matched_);
    if (c == kByteOrderMark[matched]) {
      bom_matched_ = matched + 1 == kByteOrderMark.size() ? -1 : bom_matched_ + 1;
      return true;
    }
    bom_matched_ = -1;
    line.append(kByteOrderMark.substr(0, matched));
    return false;
  }

  bool Fill() {
    if (fd_ < 0 || Stopped()) return false;
    const ReadSome got = ReadUnlessStopped(fd_, may_wait_, buffer_.data(), buffer_.size(), stop_);
    if (got.given_up) return false;
    if (got.error_number != 0) RaiseFileError(got.error_number, path_);
    pos_ = 0;
    end_ = got.size;
    return got.size > 0;
  }

  std::string path_;
  const Stop& stop_;
  int fd_ = -1;
  bool may_wait_ = false;
  std::array<char, 4096> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  int bom_matched_ = 0;  // bytes of the mark seen so far, -1 once decided
  bool skip_lf_ = false;
  bool ended_ = false;
  std::int64_t line_number_ = 0;  // of the line being read
};

}  // namespace

void ApplyConfigLine(std::string_view line, RunSettings& settings) {
  if (line.size() < 2) return;
  const char key[2] = {UpperAscii(line[0]), UpperAscii(line[1])};
  if (key[0] == 'F' && key[1] == 'I') {
    settings.input_path = PathValueOf(line);
  } else if (key[0] == 'F' && key[1] == 'O') {
    settings.output_path = PathValueOf(line);
  } else if (key[0] == 'L' && key[1] == 'D') {
    settings.dump_patterns.emplace_back(ValueOf(line));
  } else if (key[0] == 'L' && key[1] == 'K') {
    settings.keep_patterns.emplace_back(ValueOf(line));
  }
}

void ReadConfigFile(const std::string& path, RunSettings& settings, const Stop& stop) {
  ConfigLines lines(path, stop);
  std::string line;
  while (ListsHaveRoom(settings) && lines.Next(line)) {
    ApplyConfigLine(line, settings);
  }
}

std::optional<MissingSetting> FindMissingSetting(const RunSettings& settings) {
  if (settings.input_path.empty()) return MissingSetting::kInput;
  if (settings.output_path.empty()) return MissingSetting::kOutput;
  if (settings.dump_patterns.empty()) return MissingSetting::kDump;
  return std::nullopt;
}

}  // namespace tarnsift::run
