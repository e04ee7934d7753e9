/*
 * Builds the detail text for a line past the length limit.
 */
#include "base/line_limit.h"

#include <string_view>

namespace tarnsift {

namespace {

// Written out by hand for its comma; the assertion stops the build if the limit changes and this
// does not.
constexpr std::string_view kLongestLineText = "32,767";
static_assert(kMaxLineLength == 32767, "the failure text names the longest line");

}  // namespace

std::string TooLongLineText(const std::string& path, std::int64_t line_number, bool holds_lf) {
  std::string text = path + " line " + std::to_string(line_number) + " is longer than ";
  text += kLongestLineText;
  text += " characters";
  if (holds_lf) text += " (lines end at CR; this one holds line feeds)";
  return text;
}

}  // namespace tarnsift
