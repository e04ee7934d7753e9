// The screen that refuses an incomplete configuration: which setting is
// missing and an example of the line that supplies it.
#pragma once

#include <string_view>

#include "console/screen_model.h"
#include "run/config_file.h"

namespace tarnsift::run {

void ShowMissingSetting(console::ScreenModel& screen, MissingSetting missing);

// The screen's message, e.g. "No OUTPUT file specified".
std::string_view MissingSettingMessage(MissingSetting missing);

}  // namespace tarnsift::run
