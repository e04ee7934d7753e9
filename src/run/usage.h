// The texts of --help and --version, and the hint after a wrong option.
#pragma once

#include <string_view>

namespace tarnsift::run {

std::string_view UsageText();
std::string_view VersionText();
std::string_view UsageHint();
std::string_view UnknownOptionText();  // followed by the option as typed

}  // namespace tarnsift::run
