#include "run/command_line.h"

#include <algorithm>
#include <array>
#include <vector>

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

bool IsOption(std::string_view word) { return word.size() > 2 && word.substr(0, 2) == "--"; }

// An option either asks for an answer in place of a run, or sets one of the
// run's flags (then its request is kRun).
struct OptionName {
  std::string_view name;
  Request request;
  bool CommandLine::*flag = nullptr;
};

constexpr std::array kOptions = {
    OptionName{"--help", Request::kHelp},
    OptionName{"--version", Request::kVersion},
    OptionName{"--replace", Request::kRun, &CommandLine::replace},
    OptionName{"--check", Request::kRun, &CommandLine::check},
};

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

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  int first_tail_word = 1;
  Request request = Request::kRun;
  std::string unknown;
  std::vector<bool CommandLine::*> flags;
  for (; first_tail_word < argc && IsOption(argv[first_tail_word]); ++first_tail_word) {
    const std::string_view word = argv[first_tail_word];
    const auto* found = std::find_if(kOptions.begin(), kOptions.end(),
                                     [&](const OptionName& option) { return option.name == word; });
    if (found == kOptions.end()) {
      if (unknown.empty()) unknown = word;
    } else if (found->flag != nullptr) {
      flags.push_back(found->flag);
    } else if (request == Request::kRun) {
      request = found->request;
    }
  }
  // The tail's words are counted from the program name, as argv's are.
  CommandLine line =
      ParseCommandTail(JoinCommandTail(argc - first_tail_word + 1, argv + first_tail_word - 1));
  for (const auto flag : flags) line.*flag = true;
  if (request != Request::kRun) {
    line.request = request;
  } else if (!unknown.empty()) {
    line.request = Request::kUnknownOption;
    line.unknown_option = unknown;
  }
  return line;
}

}  // namespace tarnsift::run
