// The configuration file: lines ended by CR LF, CR or LF, each split by
// position into a two-letter key and a value of at most 30 characters,
// filling the run's settings. Knows nothing of the input log's line rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop.h"
#include "run/run_settings.h"

namespace tarnsift::run {

// The settings a run cannot do without, in the order they are checked.
enum class MissingSetting { kInput, kOutput, kDump };

// Applies one configuration line to the settings. An FI or FO value longer
// than 30 characters fails with "Bad file name"; patterns are cut to 30.
void ApplyConfigLine(std::string_view line, RunSettings& settings);

// What a reading found beside the settings, in file order: each line read
// as a setting, and each slip that the settings alone pass over in silence.
struct ConfigNotes {
  struct Entry {
    std::string key;    // "FI", "FO", "LD" or "LK"
    std::string value;  // as stored
    std::int64_t line;
  };
  struct Warning {
    std::int64_t line;
    std::string text;  // "LD value begins with \"=\": ..."
  };
  std::vector<Entry> entries;
  std::vector<Warning> warnings;
};

// Reads the configuration file at `path` into `settings`, stopping as soon as
// either pattern list is full. A missing file is the not-found failure. The
// reading ends early at `stop`, also in the open or a read that waits (a
// named pipe). With `notes`, each setting and slip is noted there; past a
// full list the rest of a file (not of a pipe) is then looked at for
// settings that go unread, and nothing found there fails the reading.
void ReadConfigFile(const std::string& path, RunSettings& settings,
                    const Stop& stop = Stop::Never(), ConfigNotes* notes = nullptr);

// A value with each control character in caret form (a tab is "^I", DEL
// "^?"), so that none acts on a terminal or hides in a line.
std::string VisibleValue(std::string_view value);

// "warning: trim.cfg line 3: LD value begins with ..."
std::string WarningLine(const std::string& config_path, const ConfigNotes::Warning& warning);

// The first setting an incomplete configuration lacks, if any.
std::optional<MissingSetting> FindMissingSetting(const RunSettings& settings);

}  // namespace tarnsift::run
