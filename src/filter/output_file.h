// The output file: created or emptied once it is known not to be the input,
// then written in whole lines, to a file on disk in aligned pieces. Owns the
// output descriptor; keeps the file ending on a whole line when a write
// fails, and lets a stop signal end a write to a pipe or terminal that has
// stopped reading. Knows nothing of patterns or of the input format.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/output_stream.h"
#include "base/stop.h"
#include "filter/chunk_bytes.h"

namespace tarnsift::filter {

// Fails with "File already open" when `path` names the file open on
// `input_descriptor`: what a dry run checks of the output it never opens.
void RefuseTheInputAsOutput(const std::string& path, int input_descriptor);

class OutputFile {
 public:
  // After a failed Write or Close: the lines left in the file, and the input
  // line that the last of them came from (0 when there is none).
  struct LinesInFile {
    std::int64_t lines = 0;
    std::int64_t last_input_line = 0;
  };

  // Opens the output: by its path, created or emptied; or, where
  // `output_stream` is standard output, as the shell's open file, written at
  // its offset (or appended) and never emptied, since the shell's > or >>
  // chose. A file it creates from a regular
  // input gets the input's permission bits under the umask and, where the
  // process may give them, its owner and group; an existing file keeps its
  // own. When `input_descriptor` is open, an
  // output that is that same file is refused with "File already open"
  // before anything is changed. A regular file found by its path is held
  // under an exclusive flock until it is closed; one that another run holds
  // is refused untouched (kOutputInUse). A named pipe without a reader is waited for
  // until `stop`, or until a check comes due: opened() is then false, and
  // check_due() says to make the file again after the check.
  OutputFile(const std::string& path, int input_descriptor, const Stop& stop = Stop::Never(),
             OutputStream output_stream = OutputStream::kNone);
  ~OutputFile();  // closes unless Close ran; errors are ignored here
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool opened() const { return fd_ >= 0; }
  bool check_due() const { return check_due_; }
  // Writes whole lines, whose input lines are numbered from `first_input_line`
  // on (to a file on disk, some may be held back until the next Write or the
  // close); on a failure cuts the file back to its last whole line and raises
  // it. Once the stop signal is set, a pipe or terminal that takes nothing is
  // given up at the end of the stop grace, and the rest of the output dropped.
  // False when a check came due first while a pipe or terminal took nothing:
  // called again with the same lines after the check, it writes on from
  // where it stopped.
  bool Write(const OutputBytes& lines, std::int64_t first_input_line = 1);
  // Writes what is held back and closes; a failure here is raised like a
  // write failure. Does nothing once closed or failed.
  void Close();
  // Makes the file ready to be renamed over the input: writes what is held
  // back, gives back the room set aside, gives the file the input's owner,
  // group and mode exactly and writes it to disk. From then on others may
  // append to it too, so each Write appends its lines at the file's end in
  // one write and nothing is ever cut back.
  void PrepareToReplace(const struct stat& input);
  // From here on a file on disk is written in aligned pieces of `bytes`, a
  // multiple of the usual 64 KiB, where the room to hold them can be had.
  void WriteInPiecesOf(std::size_t bytes);
  // The file now has the input's name, which its failures name from here.
  void Renamed(const std::string& path) { path_ = path; }
  // Set once a write or the close failed.
  const std::optional<LinesInFile>& lines_after_failure() const { return lines_after_failure_; }

 private:
  static constexpr std::size_t kWritePiece = 1 << 16;

  void WriteAligned(const OutputBytes& lines, std::int64_t first_input_line);
  void Append(const OutputBytes& lines);
  void Hold(const OutputBytes& lines, std::int64_t first_input_line, std::size_t from);
  // The held bytes, then the first `size` bytes of `lines` (none without).
  void WriteHeldThenLines(const OutputBytes* lines, std::int64_t first_input_line,
                          std::size_t size);
  void FlushHeld();
  void SetAside(off_t room);
  void ReleaseUnused();
  void CutBack(const OutputBytes* lines, std::int64_t first_input_line, std::size_t written);
  std::int64_t InputLineBeforeHeld() const;
  [[noreturn]] void Raise(int error_number);

  std::string path_;
  int fd_ = -1;
  bool regular_ = false;
  const Stop& stop_;
  bool check_due_ = false;
  bool dropping_ = false;      // given up: bytes are dropped
  std::size_t resume_at_ = 0;  // of the lines a due check cut short
  bool appending_ = false;     // PrepareToReplace ran
  off_t file_size_ = 0;        // where the bytes known to be in the file end
  off_t last_line_end_ = 0;    // where the last whole line in the file ends
  bool preallocated_ = false;
  // Lines passed to Write, and the input line of the last of them.
  std::int64_t lines_passed_ = 0;
  std::int64_t last_input_line_passed_ = 0;
  std::size_t write_piece_ = kWritePiece;
  std::unique_ptr<char[]> held_;  // bytes not yet written, after file_size_
  std::size_t held_size_ = 0;
  // The lines of the held bytes, their input lines counted from the start.
  // The first may have begun before them; `lines` counts all of its lines.
  std::vector<OutputBytes::Stretch> held_stretches_;
  std::int64_t input_line_before_held_ = 0;  // of the line before the first stretch held
  std::optional<LinesInFile> lines_after_failure_;
};

}  // namespace tarnsift::filter
