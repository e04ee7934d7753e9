#include "run/command_line.h"

#include "base/ascii.h"

namespace tarnsift::run {

namespace {

constexpr std::string_view kQuietSwitch = "/NS";

// Only the upper-cased form is tested for the switch; the path keeps the case
// as typed because this host's file names are case-sensitive.
bool EndsWithQuietSwitch(std::string_view text) {
  if (text.size() < kQuietSwitch.size()) return false;
  const std::string_view tail = text.substr(text.size() - kQuietSwitch.size());
  for (std::size_t i = 0; i < kQuietSwitch.size(); ++i) {
    if (UpperAscii(tail[i]) != kQuietSwitch[i]) return false;
  }
  return true;
}

}  // namespace

std::string JoinCommandTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

CommandLine ParseCommandTail(std::string_view tail) {
  const auto first = tail.find_first_not_of(' ');
  std::string_view text = first == std::string_view::npos ? std::string_view{} : tail.substr(first);
  CommandLine line;
  if (EndsWithQuietSwitch(text)) {
    line.quiet_mode = true;
    text.remove_suffix(kQuietSwitch.size());
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  }
  line.config_path = text.empty() ? std::string(kDefaultConfigPath) : std::string(text);
  return line;
}

}  // namespace tarnsift::run
