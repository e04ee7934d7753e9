#include "console/keyboard.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ascii.h"
#include "console/terminal_posix.h"

namespace tarnsift::console {
namespace {

constexpr char kEscape = '\x1b';
// A sequence longer than this is not one a keyboard sends.
constexpr std::size_t kMaxSequenceLength = 32;
// How often Poll reads the terminal at most.
constexpr std::chrono::milliseconds kReadInterval{4};

// A key found at the start of the bytes; length 0 while it is unfinished.
struct Parsed {
  std::size_t length = 0;
  Key key;
};

constexpr Key Extended(int code) { return Key::Extended(code); }

// PC scan codes of Alt with a letter, digit or punctuation key.
int AltCode(char ch) {
  static constexpr std::string_view kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static constexpr int kFirst[] = {16, 30, 44};
  const char lower = LowerAscii(ch);
  for (int row = 0; row < 3; ++row) {
    std::size_t at = kRows[row].find(lower);
    if (at != std::string_view::npos) return kFirst[row] + static_cast<int>(at);
  }
  if (ch >= '1' && ch <= '9') return 120 + (ch - '1');
  static constexpr std::string_view kPunctuation = "0-=[];'`\\,./";
  static constexpr int kPunctuationCodes[] = {129, 130, 131, 26, 27, 39, 40, 41, 43, 51, 52, 53};
  std::size_t at = kPunctuation.find(ch);
  return at == std::string_view::npos ? 0 : kPunctuationCodes[at];
}

// Final letters of CSI and SS3 sequences (xterm, VT220, rxvt, Linux console).
int LetterKeyCode(char final) {
  switch (final) {
    case 'A':
    case 'a': return 72;  // Up (rxvt sends a-d with Ctrl)
    case 'B':
    case 'b': return 80;  // Down
    case 'C':
    case 'c': return 77;  // Right
    case 'D':
    case 'd': return 75;  // Left
    case 'H': return 71;  // Home
    case 'F': return 79;  // End
    case 'E':
    case 'G': return 76;  // keypad centre
    case 'P': return 59;  // F1
    case 'Q': return 60;  // F2
    case 'R': return 61;  // F3
    case 'S': return 62;  // F4
    case 'Z': return 15;  // Shift-Tab
    default: return 0;
  }
}

// The number of "CSI n ~" (rxvt also ends it with $, ^ or @ for modifiers).
int TildeKeyCode(int number) {
  if (number >= 11 && number <= 15) return 59 + (number - 11);  // F1-F5
  if (number >= 17 && number <= 21) return 64 + (number - 17);  // F6-F10
  switch (number) {
    case 1:
    case 7: return 71;  // Home (VT220 Find, rxvt Home)
    case 2: return 82;  // Ins
    case 3: return 83;  // Del
    case 4:
    case 8: return 79;    // End (VT220 Select, rxvt End)
    case 5: return 73;    // PgUp
    case 6: return 81;    // PgDn
    case 23: return 133;  // F11
    case 24: return 134;  // F12
    default: return 0;
  }
}

int LeadingNumber(std::string_view parameters) {
  int number = 0;
  for (char ch : parameters) {
    if (ch < '0' || ch > '9' || number > 9999) break;
    number = number * 10 + (ch - '0');
  }
  return number;
}

// ESC [ or ESC O, parameters 0x30-0x3F, intermediates 0x20-0x2F, a final byte.
Parsed ParseControlSequence(std::string_view bytes) {
  bool csi = bytes[1] == '[';
  if (csi && bytes.size() >= 3 && bytes[2] == '[') {  // Linux console F1-F5: ESC [ [ A-E
    if (bytes.size() < 4) return {};
    bool f_key = bytes[3] >= 'A' && bytes[3] <= 'E';
    return {4, Extended(f_key ? 59 + (bytes[3] - 'A') : 0)};
  }
  std::size_t at = 2;
  while (at < bytes.size() && bytes[at] >= 0x30 && bytes[at] <= 0x3F) ++at;
  std::string_view parameters = bytes.substr(2, at - 2);
  while (at < bytes.size() && bytes[at] >= 0x20 && bytes[at] <= 0x2F && bytes[at] != '$') ++at;
  if (at >= bytes.size()) {
    if (at >= kMaxSequenceLength) return {at, Extended(0)};
    return {};
  }
  char final = bytes[at];
  bool tilde = csi && (final == '~' || final == '$' || final == '^' || final == '@');
  if (!tilde && (final < 0x40 || final > 0x7E)) return {at, Extended(0)};  // broken off
  int code = tilde ? TildeKeyCode(LeadingNumber(parameters)) : LetterKeyCode(final);
  return {at + 1, Extended(code)};
}

Parsed ParseKey(std::string_view bytes) {
  if (bytes[0] != kEscape) return {1, Key::Ordinary(bytes[0])};
  if (bytes.size() < 2) return {};
  char next = bytes[1];
  if (next == '[' || next == 'O') return ParseControlSequence(bytes);
  switch (next) {
    case '\x7f':
    case '\b': return {2, Extended(14)};   // Alt-Backspace
    case '\r': return {2, Extended(28)};   // Alt-Enter
    case '\t': return {2, Extended(165)};  // Alt-Tab
    default: break;
  }
  // Another control byte (a second Escape among them) starts a key of its own.
  if (static_cast<unsigned char>(next) < 0x20) return {1, Key::Ordinary(kEscape)};
  return {2, Extended(AltCode(next))};
}

// An escape sequence that stayed unfinished: Escape alone is the Escape key,
// ESC [ and ESC O are Alt-[ and Alt-O; anything longer is an unknown key.
Key GiveUpKey(std::string_view bytes) {
  if (bytes.size() == 1) return Key::Ordinary(kEscape);
  if (bytes.size() == 2) return Extended(AltCode(bytes[1]));
  return Extended(0);
}

}  // namespace

void KeyDecoder::Feed(std::string_view bytes, Clock::time_point now) {
  if (bytes.empty()) return;
  pending_.erase(0, taken_);
  taken_ = 0;
  pending_.append(bytes);
  last_byte_ = now;
}

// Keys are taken from the front without moving the rest, so that draining
// a paste of thousands of keys stays linear.
std::optional<Key> KeyDecoder::Take(Clock::time_point now) {
  const std::string_view pending = Pending();
  if (pending.empty()) return std::nullopt;
  Parsed parsed = ParseKey(pending);
  if (parsed.length == 0) {
    if (now - last_byte_ < kEscapeWait) return std::nullopt;
    parsed = {pending.size(), GiveUpKey(pending)};
  }
  taken_ += parsed.length;
  return parsed.key;
}

std::optional<Clock::time_point> KeyDecoder::Deadline() const {
  if (Pending().empty() || ParseKey(Pending()).length != 0) return std::nullopt;
  return last_byte_ + kEscapeWait;
}

bool KeyDecoder::HasKey() const { return !Pending().empty() && ParseKey(Pending()).length != 0; }

bool Keyboard::ReadDue(Clock::time_point now) const {
  const auto deadline = decoder_.Deadline();
  return !last_read_ || now - *last_read_ >= kReadInterval || (deadline && now >= *deadline);
}

std::optional<Key> Keyboard::Poll() {
  if (fd_ < 0) return std::nullopt;
  auto now = Clock::now();
  if (!decoder_.HasKey() && ReadDue(now)) ReadAvailable(now);
  return decoder_.Take(now);
}

bool Keyboard::TakeWaiting(const std::function<bool(Key)>& sought) {
  if (fd_ < 0) return false;
  const auto now = Clock::now();
  if (ReadDue(now)) ReadAvailable(now);
  bool found = false;
  while (const auto key = decoder_.Take(now)) found = sought(*key) || found;
  return found;
}

std::optional<Key> Keyboard::Wait(const Stop& stop, const std::function<bool()>& wait_over) {
  if (fd_ < 0) return std::nullopt;
  while (!wait_over()) {
    std::chrono::milliseconds timeout{100};
    if (auto deadline = decoder_.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = std::clamp(left, std::chrono::milliseconds{0}, timeout);
    }
    const Stop::Woken woken = stop.Wait(fd_, POLLIN, timeout);
    if (woken == Stop::Woken::kStopped) break;
    auto now = Clock::now();
    const bool ready = woken == Stop::Woken::kReady;
    const bool got_bytes = ready && ReadAvailable(now);
    if (auto key = decoder_.Take(now)) return key;
    // A hang-up, or input that poll calls ready but read finds empty, ends the wait.
    if (ready && !got_bytes) break;
  }
  return std::nullopt;
}

bool Keyboard::ReadAvailable(Clock::time_point now) {
  last_read_ = now;
  std::string bytes = console::ReadAvailable(fd_);
  decoder_.Feed(bytes, now);
  if (bytes.empty()) return false;
  last_bytes_ = now;
  return true;
}

void Keyboard::DropTypedAhead() {
  if (fd_ >= 0) DiscardTypedAhead(fd_);
  decoder_.Clear();
}

void Keyboard::DropRestOfPaste(Clock::time_point deadline) {
  if (fd_ < 0) return;
  for (;;) {
    const auto now = Clock::now();
    // Bytes found now arrived at some moment since the last read: now, at the latest.
    if (!console::ReadAvailable(fd_).empty()) last_bytes_ = now;
    const auto quiet_from = last_bytes_ ? *last_bytes_ + kPasteQuiet : now;
    const auto until = std::min(quiet_from, deadline);
    if (now >= until) break;
    WaitForInput(
        fd_, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
  }
  DropTypedAhead();
}

}  // namespace tarnsift::console
