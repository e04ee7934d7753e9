// The texts of --check: the configuration as it was read, one line for each
// setting and each warning in file order, and what the dump/keep filter
// would give over the input. Pure: it builds strings and never writes them.
#pragma once

#include <string>

#include "filter/filter.h"
#include "run/config_file.h"

namespace tarnsift::run {

// FI "caller.log" (line 2), then each warning as WarningLine words it, after
// the setting of its line.
std::string CheckListing(const std::string& config_path, const ConfigNotes& notes);

// "lines read: 363", "lines kept: 250", "lines deleted: 113" and, when any
// was, "first lines deleted: 4, 9, 17".
std::string CheckSummary(const filter::FilterResult& result);

}  // namespace tarnsift::run
