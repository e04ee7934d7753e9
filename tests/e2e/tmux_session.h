// A real terminal for end-to-end tests: a private tmux server with one window
// of a given size running a shell command, and its screen read back as cells
// (character and colours) from `tmux capture-pane -e`.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tarnsift::e2e {

// One cell as the terminal shows it: ANSI colour numbers (0-15 foreground,
// 0-7 background; -1 the terminal's default) and blink.
struct TerminalCell {
  char32_t ch = U' ';
  int fg = -1;
  int bg = -1;
  bool blink = false;
};

using TerminalScreen = std::vector<std::vector<TerminalCell>>;

inline bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

inline std::string RunAndRead(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Applies one SGR parameter list to the pen.
inline void ApplySgr(const std::string& params, TerminalCell& pen) {
  std::vector<int> codes;
  std::size_t start = 0;
  while (start <= params.size()) {
    const auto end = params.find(';', start);
    const std::string part = params.substr(start, end == std::string::npos ? end : end - start);
    codes.push_back(part.empty() ? 0 : std::atoi(part.c_str()));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const int c = codes[i];
    if (c == 0) {
      pen = TerminalCell{};
    } else if (c == 5) {
      pen.blink = true;
    } else if (c == 25) {
      pen.blink = false;
    } else if (c >= 30 && c <= 37) {
      pen.fg = c - 30;
    } else if (c >= 90 && c <= 97) {
      pen.fg = c - 90 + 8;
    } else if (c == 39) {
      pen.fg = -1;
    } else if (c >= 40 && c <= 47) {
      pen.bg = c - 40;
    } else if (c == 49) {
      pen.bg = -1;
    } else if ((c == 38 || c == 48) && i + 2 < codes.size() && codes[i + 1] == 5) {
      (c == 38 ? pen.fg : pen.bg) = codes[i + 2];
      i += 2;
    }
  }
}

// Decodes `capture-pane -p -e` output (UTF-8 text with SGR sequences).
inline TerminalScreen ParseCapture(const std::string& capture, int rows, int columns) {
  TerminalScreen screen(rows, std::vector<TerminalCell>(columns));
  TerminalCell pen;
  int row = 0, column = 0;
  for (std::size_t i = 0; i < capture.size() && row < rows;) {
    const unsigned char b = capture[i];
    if (b == 0x1b && i + 1 < capture.size() && capture[i + 1] == '[') {
      const auto end = capture.find_first_of("ABCDEFGHJKSTfmhl", i + 2);
      if (end == std::string::npos) break;
      if (capture[end] == 'm') ApplySgr(capture.substr(i + 2, end - i - 2), pen);
      i = end + 1;
      continue;
    }
    if (b == '\n') {
      ++row;
      column = 0;
      ++i;
      continue;
    }
    int length = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t ch = length == 1 ? b : b & (0x7f >> length);
    for (int k = 1; k < length && i + k < capture.size(); ++k)
      ch = (ch << 6) | (capture[i + k] & 0x3f);
    i += length;
    if (column < columns) {
      TerminalCell cell = pen;
      cell.ch = ch;
      screen[row][column++] = cell;
    }
  }
  return screen;
}

class TmuxSession {
 public:
  // Starts `command` (run by sh in `folder`, with a UTF-8 locale) in a window
  // of `columns` x `rows`.
  TmuxSession(const std::filesystem::path& folder, const std::string& command, int columns,
              int rows)
      : socket_("tarnsift-test-" + std::to_string(::getpid()) + "-" + std::to_string(Next())),
        rows_(rows),
        columns_(columns) {
    Tmux(
        "-f /dev/null new-session -d -s t -x " + std::to_string(columns) + " -y " +
        std::to_string(rows) + " -c " + ShellQuote(folder.string()) + " " +
        ShellQuote("LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=screen; export LANG LC_ALL TERM; " + command));
    socket_path_ = Tmux("display-message -p '#{socket_path}'");
    while (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
  }
  // The server leaves its socket file behind when killed.
  ~TmuxSession() {
    Tmux("kill-server");
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  std::string Tmux(const std::string& args) const {
    return RunAndRead("tmux -u -L " + socket_ + " " + args + " 2>/dev/null");
  }
  void SendKeys(const std::string& keys) const { Tmux("send-keys -t t " + keys); }
  std::string CaptureText() const { return Tmux("capture-pane -p -t t"); }
  TerminalScreen Capture() const {
    return ParseCapture(Tmux("capture-pane -p -e -N -t t"), rows_, columns_);
  }
  // Row and column (1-based) of the terminal's cursor.
  std::pair<int, int> Cursor() const {
    const std::string text = Tmux("display-message -p -t t '#{cursor_y} #{cursor_x}'");
    int y = 0, x = 0;
    std::sscanf(text.c_str(), "%d %d", &y, &x);
    return {y + 1, x + 1};
  }

  // Waits until `path` exists (the command's own done marker).
  static bool WaitForFile(const std::filesystem::path& path, double seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!std::filesystem::exists(path)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  }
  // Waits until the screen shows `text`.
  bool WaitForText(const std::string& text, double seconds = 20) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (CaptureText().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  static int Next() {
    static int n = 0;
    return ++n;
  }
  std::string socket_;
  std::string socket_path_;
  int rows_;
  int columns_;
};

}  // namespace tarnsift::e2e
