#include "run/missing_setting_screen.h"

#include <string_view>

namespace tarnsift::run {
namespace {

struct MissingText {
  std::string_view message;
  std::string_view example;
};

MissingText TextFor(MissingSetting missing) {
  switch (missing) {
    case MissingSetting::kInput: return {"No INPUT file specified", "FI=C:\\BBS\\MAIN\\CALLER.LOG"};
    case MissingSetting::kOutput:
      return {"No OUTPUT file specified", "FO=C:\\BBS\\MAIN\\CALLER2.LOG"};
    case MissingSetting::kDump: break;
  }
  return {"No DUMP lines specified", "LD=**Unregistered Copy**"};
}

void Draw(console::ScreenModel& screen, int row, int column, int foreground,
          std::string_view text) {
  screen.MoveCursor(row, column);
  screen.SetColour(foreground, 0);
  screen.Print(text);
}

}  // namespace

void ShowMissingSetting(console::ScreenModel& screen, MissingSetting missing) {
  const MissingText text = TextFor(missing);
  Draw(screen, 5, 5, 30, " Error! ");  // 30: blinking yellow
  // Both labels are eight characters wide and fill columns 5 to 12, so text at column 14 leaves
  // one blank.
  Draw(screen, 5, 14, 11, text.message);
  Draw(screen, 7, 5, 7, "example:");
  Draw(screen, 7, 14, 15, text.example);
}

// The view outlives the temporary MissingText because it points at a string literal.
std::string_view MissingSettingMessage(MissingSetting missing) { return TextFor(missing).message; }

}  // namespace tarnsift::run
