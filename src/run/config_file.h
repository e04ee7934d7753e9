// The configuration file: lines ended by CR LF, CR or LF, each split by
// position into a two-letter key and a value of at most 30 characters,
// filling the run's settings. Knows nothing of the input log's line rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/stop.h"
#include "run/run_settings.h"

namespace tarnsift::run {

// The settings a run cannot do without, in the order they are checked.
enum class MissingSetting { kInput, kOutput, kDump };

// Applies one configuration line to the settings. An FI or FO value longer
// than 30 characters fails with "Bad file name"; patterns are cut to 30.
void ApplyConfigLine(std::string_view line, RunSettings& settings);

// Reads the configuration file at `path` into `settings`, stopping as soon as
// either pattern list is full. A missing file is the not-found failure. The
// reading ends early at `stop`, also in the open or a read that waits (a
// named pipe).
void ReadConfigFile(const std::string& path, RunSettings& settings,
                    const Stop& stop = Stop::Never());

// The first setting an incomplete configuration lacks, if any.
std::optional<MissingSetting> FindMissingSetting(const RunSettings& settings);

}  // namespace tarnsift::run
