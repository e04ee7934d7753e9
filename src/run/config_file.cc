#include "run/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "base/ascii.h"
#include "base/failure.h"
#include "base/line_limit.h"
#include "base/stop_io.h"

namespace tarnsift::run {

namespace {

// A line past this length fails as an input line would.
constexpr std::size_t kMaxConfigLineLength = kMaxLineLength;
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
    const Opened opened = OpenToRead(path, stop_);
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

  // The number of the line last read.
  std::int64_t line_number() const { return line_number_; }
  // A pipe or a device, whose reading may wait for its writer.
  bool may_wait() const { return may_wait_; }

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
        throw Failure(FailureKind::kConfigLineTooLong, TooLongLineText(path_, line_number_));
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
    ReadSome got;
    do {
      got = ReadUnlessStopped(fd_, may_wait_, buffer_.data(), buffer_.size(), stop_);
    } while (got.check_due);
    if (got.stopped) return false;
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

constexpr std::string_view kKeys[] = {"FI", "FO", "LD", "LK"};

// Characters 1 and 2 upper-cased; empty for a shorter line.
std::string KeyOf(std::string_view line) {
  if (line.size() < 2) return {};
  return {UpperAscii(line[0]), UpperAscii(line[1])};
}

bool IsKey(std::string_view key) {
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

std::string Quoted(std::string_view value) { return '"' + VisibleValue(value) + '"'; }

// Why a line that is not read as a setting looks meant as one: a key after
// leading blanks or tabs, or two letters and "=" that name no key.
std::optional<std::string> SettingNotRead(std::string_view line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  if (start > 0) {
    const std::string_view rest = line.substr(start);
    if (rest.size() >= 3 && IsKey(KeyOf(rest)) &&
        std::string_view("=: \t").find(rest[2]) != std::string_view::npos) {
      return "not read as a setting: the key must begin in character 1";
    }
    return std::nullopt;
  }
  if (line.size() >= 3 && IsAsciiLetter(line[0]) && IsAsciiLetter(line[1]) && line[2] == '=' &&
      !IsKey(KeyOf(line))) {
    return "not read as a setting: \"" + std::string(line.substr(0, 2)) +
           "\" is not a key (FI, FO, LD, LK)";
  }
  return std::nullopt;
}

// Notes each line of one reading: the settings as read, and the slips.
class NoteTaker {
 public:
  explicit NoteTaker(ConfigNotes& notes) : notes_(notes) {}

  // After `line`, number `number`, was applied to `settings`.
  void Note(std::string_view line, std::int64_t number, const RunSettings& settings) {
    const std::string key = KeyOf(line);
    if (!IsKey(key)) {
      if (auto why = SettingNotRead(line)) Warn(number, std::move(*why));
      return;
    }
    const std::string& value = ValueStored(key, settings);
    NoteValue(key, value, number);
    if ((key == "LD" || key == "LK") && line.size() > 3 &&
        WithoutTrailingBlanks(line.substr(3)).size() > kMaxValueLength) {
      Warn(number, key + " pattern cut to its first 30 characters: " + Quoted(value));
    }
    if (key == "FI" || key == "FO") {
      std::int64_t& earlier = key == "FI" ? input_line_ : output_line_;
      if (earlier != 0) {
        Warn(number, key + " replaces the " + key + " of line " + std::to_string(earlier) + ": " +
                         Quoted(value));
      }
      earlier = number;
    }
    notes_.entries.push_back({key, value, number});
  }

  // Reading stopped after line `number`, the list named `list` being full:
  // the lines after it that look like settings are not read.
  void NoteUnread(ConfigLines& lines, std::int64_t number, std::string_view list) {
    const std::size_t stop_warning = notes_.warnings.size();
    std::string line;
    try {
      while (lines.Next(line)) {
        if (!IsKey(KeyOf(line)) && !SettingNotRead(line)) continue;
        Warn(lines.line_number(), "not read: the " + std::string(list) + " list was full at line " +
                                      std::to_string(number));
      }
    } catch (const Failure&) {
      // What a run never reads cannot fail it.
    }
    if (notes_.warnings.size() == stop_warning) return;
    notes_.warnings.insert(notes_.warnings.begin() + static_cast<std::ptrdiff_t>(stop_warning),
                           {number, "the " + std::string(list) +
                                        " list is full (100 patterns): the lines after this one "
                                        "are not read"});
  }

 private:
  static const std::string& ValueStored(const std::string& key, const RunSettings& settings) {
    if (key == "FI") return settings.input_path;
    if (key == "FO") return settings.output_path;
    return key == "LD" ? settings.dump_patterns.back() : settings.keep_patterns.back();
  }

  // A value that a slip of the hand may have made: an "=" or blanks before
  // it, or a tab or other control character in it.
  void NoteValue(const std::string& key, const std::string& value, std::int64_t number) {
    if (value.starts_with('=')) {
      Warn(number, key + " value begins with \"=\": " + Quoted(value) +
                       " (the value starts at character 4)");
    } else if (value.starts_with(' ')) {
      Warn(number, key + " value begins with a blank: " + Quoted(value));
    }
    if (std::any_of(value.begin(), value.end(), IsControl)) {
      const bool tab = value.find('\t') != std::string::npos;
      Warn(number,
           key + " value holds " + (tab ? "a tab: " : "a control character: ") + Quoted(value));
    }
  }

  void Warn(std::int64_t line, std::string text) {
    notes_.warnings.push_back({line, std::move(text)});
  }

  ConfigNotes& notes_;
  std::int64_t input_line_ = 0;  // of the last FI
  std::int64_t output_line_ = 0;
};

}  // namespace

std::string VisibleValue(std::string_view value) {
  std::string visible;
  visible.reserve(value.size());
  for (const char c : value) {
    if (IsControl(c)) {
      visible += '^';
      visible += c == '\x7f' ? '?' : static_cast<char>(c + '@');
    } else {
      visible += c;
    }
  }
  return visible;
}

std::string WarningLine(const std::string& config_path, const ConfigNotes::Warning& warning) {
  return "warning: " + config_path + " line " + std::to_string(warning.line) + ": " + warning.text;
}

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

void ReadConfigFile(const std::string& path, RunSettings& settings, const Stop& stop,
                    ConfigNotes* notes) {
  ConfigLines lines(path, stop);
  std::string line;
  if (notes == nullptr) {
    while (ListsHaveRoom(settings) && lines.Next(line)) ApplyConfigLine(line, settings);
    return;
  }
  NoteTaker taker(*notes);
  while (ListsHaveRoom(settings) && lines.Next(line)) {
    ApplyConfigLine(line, settings);
    taker.Note(line, lines.line_number(), settings);
  }
  if (ListsHaveRoom(settings) || lines.may_wait()) return;
  const bool dump_full = settings.dump_patterns.size() == kMaxPatterns;
  taker.NoteUnread(lines, lines.line_number(), dump_full ? "dump" : "keep");
}

std::optional<MissingSetting> FindMissingSetting(const RunSettings& settings) {
  if (settings.input_path.empty()) return MissingSetting::kInput;
  if (settings.output_path.empty()) return MissingSetting::kOutput;
  if (settings.dump_patterns.empty()) return MissingSetting::kDump;
  return std::nullopt;
}

}  // namespace tarnsift::run
