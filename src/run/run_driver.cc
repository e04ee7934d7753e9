#include "run/run_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "base/ascii.h"
#include "base/failure.h"
#include "base/file_identity.h"
#include "base/output_stream.h"
#include "base/stop_io.h"
#include "console/console.h"
#include "console/plain_screen.h"
#include "console/status_screen.h"
#include "console/terminal_posix.h"
#include "filter/filter.h"
#include "filter/replace.h"
#include "run/command_line.h"
#include "run/config_check.h"
#include "run/config_file.h"
#include "run/memory_reserve.h"
#include "run/missing_setting_screen.h"
#include "run/run_settings.h"
#include "run/signals.h"
#include "run/usage.h"

namespace tarnsift::run {

namespace {

constexpr std::string_view kNotFoundText[] = {
    "", "TARNSIFT.CFG not found in this directory",
    "", "Command line is: TARNSIFT {drive:\\path\\configname} {/ns}",
    "", "Default is TARNSIFT.CFG in the current directory",
};

// Brings the two counter fields up to the latest reported values. The screen
// is updated lazily, so only the newest value of each field is drawn.
class CounterFields {
 public:
  explicit CounterFields(console::StatusScreen& status) : status_(status) {}

  void Update(const filter::FilterCounters& counters) {
    // A counter that has moved past 1 has reported the value before it.
    if (counters.read_counter != shown_.read_counter) {
      status_.ShowCurrentLine(counters.read_counter - 1);
    }
    if (counters.write_counter != shown_.write_counter) {
      status_.ShowWrittenLine(counters.write_counter - 1);
    }
    shown_ = counters;
  }

 private:
  console::StatusScreen& status_;
  filter::FilterCounters shown_;
};

bool IsAbortKey(console::Key key) { return !key.extended() && UpperAscii(key.byte()) == 'A'; }

// The settings, read before the console starts: when the output file is
// standard output, the console must show nothing there.
struct RunStart {
  RunSettings settings;
  ConfigNotes notes;  // its warnings go to standard error
  OutputStream output_stream = OutputStream::kNone;
  std::exception_ptr failure;  // raised again under the failure handler
};

filter::FilterJob JobOf(const RunStart& start) {
  const RunSettings& settings = start.settings;
  return {settings.input_path,    settings.output_path, settings.dump_patterns,
          settings.keep_patterns, start.output_stream,  settings.replace_input};
}

console::StatusScreenContent ContentOf(const RunSettings& settings) {
  return {settings.input_path, settings.output_path, &settings.dump_patterns,
          &settings.keep_patterns};
}

// Fills `settings` and `notes` as far as the reading gets before a failure.
void ReadSettings(const CommandLine& command_line, RunSettings& settings, ConfigNotes& notes) {
  settings.quiet_mode = command_line.quiet_mode;
  settings.replace_input = command_line.replace;
  settings.config_path = command_line.config_path;
  ReadConfigFile(command_line.config_path, settings, RunStop(), &notes);
}

// Whether the output path names the file open on `fd` (standard output or
// error), or its terminal as /dev/tty: the file or pipe the shell opened for
// it, or the terminal.
bool OutputIsOpenOn(const std::string& path, int fd) {
  if (NamesOpenFile(path, fd)) return true;
  struct stat named {};
  struct stat tty {};
  return console::IsControllingTerminal(fd) && ::stat(path.c_str(), &named) == 0 &&
         ::stat("/dev/tty", &tty) == 0 && SameFile(named, tty);
}

// With no screen where the output is standard output, standard error is the
// report's one place, and WriteErrorLine keeps it out of a file that is also
// the output.
OutputStream OutputStreamOf(const std::string& output_path) {
  if (OutputIsOpenOn(output_path, STDOUT_FILENO)) return OutputStream::kStandardOutput;
  if (OutputIsOpenOn(output_path, STDERR_FILENO)) return OutputStream::kStandardError;
  return OutputStream::kNone;
}

RunStart StartRun(const CommandLine& command_line) {
  RunStart start;
  try {
    ReadSettings(command_line, start.settings, start.notes);
  } catch (...) {
    start.failure = std::current_exception();
    return start;
  }
  if (FindMissingSetting(start.settings)) return start;
  start.output_stream = OutputStreamOf(start.settings.output_path);
  return start;
}

// The copy with its screen: counters drawn at each frame, a key polled.
int CopyWithDisplay(console::Console& console, const RunStart& start) {
  const RunSettings& settings = start.settings;
  console::StatusScreen status(console.screen());
  if (settings.quiet_mode) {
    status.ShowQuietNotice();
  } else {
    status.ShowStartScreen(ContentOf(settings));
  }
  console.Present();

  CounterFields counters(status);
  // Without a frame timer the check runs after every chunk, and every few
  // milliseconds of a wait: the screen and the A key keep working.
  Stop& stop = RunStop();
  const bool every_chunk = console.Unpaced();
  if (every_chunk) stop.AskForCheck();
  filter::FilterHooks hooks;
  hooks.stop = &stop;
  hooks.check = [&](const filter::FilterCounters& now) {
    if (!every_chunk) stop.ClearCheck();
    if (stop.stopped()) return true;
    if (!settings.quiet_mode) counters.Update(now);
    console.PresentIfDue();
    // Every key waiting is taken: an A behind a paste counts now, and the
    // paste is not left for the shell.
    return console.TakeKeys(IsAbortKey);
  };
  hooks.failed = [&](const filter::FilterCounters& now) {
    if (!settings.quiet_mode) counters.Update(now);
  };
  const filter::FilterResult result = filter::RunFilter(JobOf(start), hooks);
  // A stop signal ends the copy as the A key does; RunProgram gives its status.
  if (!settings.quiet_mode) {
    counters.Update(result.counters);
    status.ShowSummary(result.counters.read_counter, result.counters.write_counter);
    console.KeepInView(console::StatusScreen::SummaryRows());
  }
  return result.end == filter::FilterEnd::kStopped ? kExitAborted : kExitDone;
}

int Run(console::Console& console, const RunStart& start) {
  // The slips in the configuration reach a cron job's log, but no screen.
  for (const ConfigNotes::Warning& warning : start.notes.warnings) {
    console.WriteErrorLineBesideScreen(WarningLine(start.settings.config_path, warning));
  }
  if (start.failure) std::rethrow_exception(start.failure);
  if (RunStop().stopped()) return kExitFailure;  // the reading was given up
  if (const auto missing = FindMissingSetting(start.settings)) {
    ShowMissingSetting(console.screen(), *missing);
    // A cron job's error log names the refused configuration too.
    console.WriteErrorLine(std::string(MissingSettingMessage(*missing)) + ": " +
                           start.settings.config_path);
    return kExitNoConfig;
  }
  return CopyWithDisplay(console, start);
}

// How the run ended: its exit status and, once the failure handler has
// decided it, the stop signal that ended it (0: none); until then a stop that
// comes before the end ends it. That signal gives the status and the last
// line.
struct RunEnd {
  int status = kExitFailure;
  std::optional<int> stop_signal;

  int StopSignal() const { return stop_signal.value_or(RunStop().signal()); }
};

// The one failure handler: every failure of the run ends here, after the
// objects that owned open files have closed them.
RunEnd HandleFailure(console::Console& console, const Failure& failure) {
  // A stop that comes during the key wait only ends the wait: the run had
  // already ended in the failure.
  const int stop_signal = RunStop().signal();
  if (failure.kind() == FailureKind::kConfigNotFound) {
    for (const std::string_view line : kNotFoundText) console.screen().Print(line);
    // The text names the default file whatever was typed, so a path typed is
    // named even where standard error is standard output.
    const std::string line = "configuration file not found: " + failure.detail();
    if (failure.detail() == kDefaultConfigPath) {
      console.WriteErrorLine(line);
    } else {
      console.WriteErrorLineBesideScreen(line);
    }
    return {kExitNoConfig, stop_signal};
  }
  console.ReportFailure(failure.ReportText());
  if (console.Interactive() && stop_signal == 0) {
    console.WaitForKey("Hit any key to return to system");
  }
  return {kExitFailure, stop_signal};
}

// "tarnsift: TEXT" on standard error, wherever that goes: what --check
// writes there is shown nowhere else.
void WriteCheckError(std::string_view text) {
  std::string line = "tarnsift: " + console::PlainText(text);
  line += '\n';
  WriteWithGrace(STDERR_FILENO, line, RunStop());
}

// The failure handler's answer to --check: the failure and exit status of a
// run, the message line on standard error alone, as no screen shows it.
int HandleCheckFailure(const Failure& failure) {
  if (failure.kind() == FailureKind::kConfigNotFound) {
    WriteCheckError("configuration file not found: " + failure.detail());
    return kExitNoConfig;
  }
  WriteCheckError(failure.ReportText());
  return kExitFailure;
}

// A thread or lock the host refuses is a lack of resources like memory.
Failure FailureOfSystemError(const std::system_error& error) {
  const int error_number = error.code().value();
  if (error_number == EAGAIN || error_number == ENOMEM) return Failure(FailureKind::kOutOfMemory);
  return Failure(FailureKindFromErrno(error_number));
}

RunEnd RunWithHandler(console::Console& console, const RunStart& start) {
  try {
    console.screen().Clear();
    return {Run(console, start), std::nullopt};
  } catch (const Failure& failure) {
    return HandleFailure(console, failure);
  } catch (const std::bad_alloc&) {
    return HandleFailure(console, Failure(FailureKind::kOutOfMemory));
  } catch (const std::system_error& error) {
    return HandleFailure(console, FailureOfSystemError(error));
  }
}

// The report when the console itself could not be set up or shown; its
// destructor has already put the terminal back.
int ReportWithoutConsole(const Failure& failure, const RunStart& start) {
  console::WriteErrorLine(failure.ReportText(), start.output_stream);
  if (start.output_stream == OutputStream::kStandardOutput) return kExitFailure;
  std::string report(1, '\n');
  report += failure.ReportText();
  report += '\n';
  // A closed standard output is not the run's failure.
  WriteWithGrace(STDOUT_FILENO, report, RunStop());
  return kExitFailure;
}

// Standard output's text of --check; false when it could not be written.
bool WriteCheckText(const std::string& text) {
  return WriteWithGrace(STDOUT_FILENO, text, RunStop()).end == GraceWrite::End::kAll;
}

// The dry run of --check over the settings read: nothing is created.
filter::FilterResult DryRun(const RunSettings& settings) {
  filter::FilterJob job = {settings.input_path, settings.output_path, settings.dump_patterns,
                           settings.keep_patterns};
  job.dry_run = true;
  filter::FilterHooks hooks;
  hooks.stop = &RunStop();
  hooks.check = [](const filter::FilterCounters&) {
    RunStop().ClearCheck();
    return RunStop().stopped();
  };
  return filter::RunFilter(job, hooks);
}

// --check: the configuration as a run reads it, then what the filter would
// give over the input, on standard output, with no screen and no key. What a
// run would refuse is refused with its failure and status.
int CheckConfiguration(const CommandLine& command_line) {
  RunSettings settings;
  settings.config_path = command_line.config_path;
  ConfigNotes notes;
  try {
    try {
      ReadConfigFile(command_line.config_path, settings, RunStop(), &notes);
    } catch (const Failure&) {
      WriteCheckText(CheckListing(settings.config_path, notes));
      throw;
    }
    bool written = WriteCheckText(CheckListing(settings.config_path, notes));
    if (RunStop().stopped()) return kExitFailure;  // the reading was given up
    if (const auto missing = FindMissingSetting(settings)) {
      WriteCheckError(std::string(MissingSettingMessage(*missing)) + ": " + settings.config_path);
      return kExitNoConfig;
    }
    // A run with --replace refuses some inputs and outputs before it starts.
    if (command_line.replace)
      filter::RefuseUnreplaceable(settings.input_path, settings.output_path);
    const filter::FilterResult result = DryRun(settings);
    if (result.end == filter::FilterEnd::kStopped) return kExitFailure;
    written = WriteCheckText(CheckSummary(result)) && written;
    return written ? kExitDone : kExitFailure;
  } catch (const Failure& failure) {
    return HandleCheckFailure(failure);
  } catch (const std::bad_alloc&) {
    return HandleCheckFailure(Failure(FailureKind::kOutOfMemory));
  } catch (const std::system_error& error) {
    return HandleCheckFailure(FailureOfSystemError(error));
  }
}

// What ended the run when a signal did: "Stopped by SIGTERM."
std::string StopLine(int signal_number) {
  return signal_number == 0 ? std::string() : "Stopped by " + StopSignalName(signal_number) + ".";
}

// Before the stop's handlers are in place a plain write is the whole story.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// --help, --version and a wrong option are answered before any screen or
// file is touched; -1 when the command line asks for a run.
int AnswerWithoutRun(const CommandLine& command_line) {
  switch (command_line.request) {
    case Request::kRun: return -1;
    case Request::kHelp: return WriteAll(STDOUT_FILENO, UsageText()) ? kExitDone : kExitFailure;
    case Request::kVersion:
      return WriteAll(STDOUT_FILENO, VersionText()) ? kExitDone : kExitFailure;
    case Request::kUnknownOption: {
      std::string text(UnknownOptionText());
      text += command_line.unknown_option;
      text += '\n';
      WriteAll(STDERR_FILENO, text);
      WriteAll(STDERR_FILENO, UsageHint());
      return kExitNoConfig;
    }
  }
  return -1;
}

// --check with the end a stop signal gives it: its line and status, as a
// run's.
int CheckWithStopStatus(const CommandLine& command_line) {
  const int status = CheckConfiguration(command_line);
  const int stop_signal = RunStop().signal();
  if (stop_signal == 0) return status;
  WriteCheckError(StopLine(stop_signal));
  return 128 + stop_signal;
}

// Memory ran out before the run's stop or settings were in place: the
// report goes out as it stands, with nothing allocated, where a report goes
// when the settings are not known.
int ReportOutOfMemoryAtStart() {
  if (!SameOpenFile(STDERR_FILENO, STDOUT_FILENO)) {
    WriteAll(STDERR_FILENO, "tarnsift: Out of memory\n");
  }
  WriteAll(STDOUT_FILENO, "\nOut of memory\n");
  return kExitFailure;
}

}  // namespace

int RunProgram(int argc, char** argv) {
  EnsureStandardDescriptors();
  if (!KeepRoomForOutOfMemory()) return ReportOutOfMemoryAtStart();
  RunStart start;
  try {
    const CommandLine command_line = ParseCommandLine(argc, argv);
    if (const int status = AnswerWithoutRun(command_line); status >= 0) return status;
    InstallStopSignalHandlers();
    if (command_line.check) return CheckWithStopStatus(command_line);
    start = StartRun(command_line);
  } catch (const std::bad_alloc&) {
    return ReportOutOfMemoryAtStart();
  }
  RunEnd end;
  try {
    console::Console console(RunStop(), start.output_stream);
    end = RunWithHandler(console, start);
    console.Finish(StopLine(end.StopSignal()));
  } catch (const std::bad_alloc&) {  // the console puts the terminal back first
    end = {ReportWithoutConsole(Failure(FailureKind::kOutOfMemory), start), std::nullopt};
  } catch (const std::system_error& error) {
    end = {ReportWithoutConsole(FailureOfSystemError(error), start), std::nullopt};
  }
  const int stop_signal = end.StopSignal();
  return stop_signal != 0 ? 128 + stop_signal : end.status;
}

}  // namespace tarnsift::run
