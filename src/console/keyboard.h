// The keyboard: a pure decoder that turns the bytes a terminal sends into
// keys (an ordinary byte, or an extended key's PC key code), and the reader
// that feeds it from standard input. It knows nothing of the screen; the terminal's
// settings belong to terminal_posix.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/stop.h"

namespace tarnsift::console {

// One key: an ordinary key is the byte it sends (a letter, Enter, Ctrl-C,
// Escape); an extended key has its PC key code (the arrows, the function
// keys, Alt with a letter; 0 for one the decoder does not know).
class Key {
 public:
  constexpr Key() = default;
  static constexpr Key Ordinary(char byte) { return Key(false, static_cast<std::uint8_t>(byte)); }
  static constexpr Key Extended(int code) { return Key(true, static_cast<std::uint8_t>(code)); }

  constexpr bool extended() const { return extended_; }
  // The byte of an ordinary key.
  constexpr char byte() const { return static_cast<char>(value_); }
  // The PC key code of an extended key.
  constexpr int code() const { return value_; }
  bool operator==(const Key&) const = default;

 private:
  constexpr Key(bool extended, std::uint8_t value) : extended_(extended), value_(value) {}

  bool extended_ = false;
  std::uint8_t value_ = 0;
};

// How long an unfinished escape sequence, a lone Escape among them, waits for
// its next byte: long, since over a slow link the bytes of one cursor key can
// arrive apart, and the final letter of "ESC [ A" must never be taken as the
// A key. Only keys that follow an Escape wait.
constexpr std::chrono::milliseconds kEscapeWait{1000};

// How long the keys must have stopped coming before a paste counts as over.
constexpr std::chrono::milliseconds kPasteQuiet{200};

// Keeps the bytes received until they are taken as keys.
class KeyDecoder {
 public:
  // Adds bytes received at `now`.
  void Feed(std::string_view bytes, Clock::time_point now);
  // Takes the first key, if one is complete at `now`: an unfinished escape
  // sequence is given up as a key once kEscapeWait has passed since its last byte.
  std::optional<Key> Take(Clock::time_point now);
  // When an unfinished escape sequence will be given up, if one is waiting.
  std::optional<Clock::time_point> Deadline() const;
  // True when a whole key is waiting, so that no read is needed for it.
  bool HasKey() const;
  // Drops every byte kept.
  void Clear() {
    pending_.clear();
    taken_ = 0;
  }

 private:
  std::string_view Pending() const { return std::string_view(pending_).substr(taken_); }

  std::string pending_;
  std::size_t taken_ = 0;  // bytes at the front of pending_ already taken as keys
  Clock::time_point last_byte_{};
};

// Reads the keys of a terminal in the program's mode (standard input, or the
// controlling terminal when standard input is redirected); reads nothing
// without one.
class Keyboard {
 public:
  // `fd`: the terminal, or -1 for none.
  explicit Keyboard(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  // At most one key, without waiting; reads the terminal at the first call and
  // then at most every few milliseconds.
  std::optional<Key> Poll();
  // Takes every key waiting, without waiting, reading the terminal as Poll
  // does; true when `sought` is true of any of them.
  bool TakeWaiting(const std::function<bool(Key)>& sought);
  // Waits for one key in `stop`'s wait, so a stop ends it (nullopt); gives
  // up too when `wait_over` returns true, which is asked at least every 100 ms
  // and after every signal.
  std::optional<Key> Wait(const Stop& stop, const std::function<bool()>& wait_over);
  // Drops the keys typed so far.
  void DropTypedAhead();
  // Reads and drops keys until none has come for kPasteQuiet (at once when
  // none came in that time) or `deadline` passes, then drops what the
  // terminal still holds: the rest of a paste never reaches the shell.
  void DropRestOfPaste(Clock::time_point deadline);

 private:
  bool ReadDue(Clock::time_point now) const;
  bool ReadAvailable(Clock::time_point now);

  int fd_;
  KeyDecoder decoder_;
  std::optional<Clock::time_point> last_read_;
  std::optional<Clock::time_point> last_bytes_;  // the last read that found keys
};

}  // namespace tarnsift::console
