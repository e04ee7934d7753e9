// The console the run driver uses: the screen model together with the back
// end that shows it (the terminal; plain text when standard output is not a
// terminal, is a dumb one, or is left in the background; or nothing when
// the output file is standard output), the keyboard, and the report lines on
// standard error. It holds the terminal's settings while in its foreground,
// between its construction and its destruction, and always puts them back.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/output_stream.h"
#include "base/stop.h"
#include "console/keyboard.h"
#include "console/screen_model.h"

namespace tarnsift::console {

// Writes "tarnsift: TEXT" and a line end to standard error. Nothing is
// written where the line would repeat what standard output already shows
// (standard error is the same file), nor where it would go into the output
// file. Where the output is standard output, so that no screen is shown,
// standard error is written unless it is standard output's file and that file
// is not a terminal. Where the output is standard error nothing is written,
// so that the output gets its lines alone. The write waits no longer than
// `stop`'s grace after a stop (no stop: nothing ends its waits).
void WriteErrorLine(std::string_view text, OutputStream output_stream, const Stop* stop = nullptr);

class Console {
 public:
  // Takes over the terminal when standard output is this process's
  // controlling terminal and the process is in its foreground. It reads the
  // terminal's width, sets the program's mode and hides the cursor. In that
  // mode keys are neither echoed nor buffered, Ctrl-C and Ctrl-Z are keys, and
  // keys typed ahead are kept.
  //
  // The keys come from standard input when it is a terminal, else from the
  // controlling terminal. There are none when standard output is not a
  // terminal, nor when it is one that is not the controlling terminal (a run
  // under setsid), which is treated as from the background. With TERM=dumb the screen is written
  // as plain text at the end, as off a terminal, and keys are read all the
  // same. A run in the background draws nothing and reads no key until it
  // comes to the foreground; if it is still in the background at the end,
  // it ends with the plain-text screen.
  //
  // A check is asked of `stop` whenever a frame is due, so that a long copy
  // presents at a steady rate. The stop also ends a key wait early; after it,
  // writes to standard output and error wait for their reader no longer than
  // its grace.
  //
  // Where `output_stream` is standard output nothing is shown, no terminal
  // is taken over and no key is read; reports and the last line go to
  // standard error alone. Where it is standard error nothing is written
  // there. Never throws but std::bad_alloc.
  explicit Console(Stop& stop, OutputStream output_stream = OutputStream::kNone);
  ~Console();  // Finish() unless done, then Restore().
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  ScreenModel& screen();

  // Shows the model on the terminal if a frame is due; cheap otherwise.
  void PresentIfDue();
  // Shows the model's current state on the terminal now, as far as the
  // terminal takes it without waiting: a frame it does not take is dropped,
  // and the next brings the screen up to date.
  void Present();
  // Takes every key waiting; true when `sought` is true of any of them.
  // Never waits; no key is ever waiting off a terminal.
  bool TakeKeys(const std::function<bool(Key)>& sought);
  // True when frames and keys are wanted but the host gave no timer to pace
  // them: the copy loop should then look up after every chunk.
  bool Unpaced() const;
  // True when standard input and standard output are both the terminal and
  // it is held: keys read, the screen drawn.
  bool Interactive() const;
  // Puts up `prompt` on the row after the next line break, discards keys
  // typed earlier and waits for one key, then ends the prompt's line;
  // returns early at a stop. A terminal too short to show the prompt's row
  // gets neither the prompt nor a wait.
  void WaitForKey(std::string_view prompt);
  // The failure report: on the terminal it is printed on the model at the
  // cursor (a line break, the text, a line break), and the rows of it that a
  // short terminal leaves out follow its last frame as plain text; as plain
  // text it follows the final screen as its own lines. A copy goes to
  // WriteErrorLine.
  void ReportFailure(std::string_view report);
  // WriteErrorLine for this console's screen output, within the stop grace.
  void WriteErrorLine(std::string_view text);
  // The same for a line that says what the screen does not: where standard
  // error is standard output's file, where WriteErrorLine writes nothing, the
  // line follows the screen there when it ends.
  void WriteErrorLineBesideScreen(std::string_view text);
  // The parts of rows the operator must see at the end: those that a
  // terminal of fewer rows than the screen leaves out follow its last frame
  // as plain text.
  void KeepInView(std::span<const RowSpan> spans);
  // Ends the display: the terminal's last frame with the cursor standing
  // below what was drawn and the kept spans it left out, or the plain-text
  // screen (and report) when nothing is drawn now; then `last_line`, when
  // given, on the line where the shell's prompt would come. These wait for
  // the terminal, after a stop within its grace; when the terminal has not
  // taken them by then, `last_line` goes to WriteErrorLine too.
  void Finish(std::string_view last_line = {});
  // Puts the terminal back as it was found (settings, cursor shown). Keys
  // still arriving are read and dropped first, until none has come for
  // kPasteQuiet (two seconds at most; after a stop, no longer than its
  // grace), and the terminal's input is then flushed, so that no part of a
  // paste is typed at the shell's prompt.
  void Restore();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnsift::console
