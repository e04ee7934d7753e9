// What it takes for the trimmed copy to take the input's place: the refusals
// made before any file is opened, the input's lock, and the rename with its
// folders written to disk. Knows nothing of lines or of the copy itself.
#pragma once

#include <string>

namespace tarnsift::filter {

// Refuses a job whose copy could not be renamed over the input with the
// input's owner and group: the input is not a regular file (a link among
// them), the output is not a regular file or absent, or not on the input's
// file system, or the input's folder may not be written, or the runner is
// neither root nor the input's owner in its group.
void RefuseUnreplaceable(const std::string& input_path, const std::string& output_path);

// Takes an exclusive flock on the input open on `fd` for as long as it is
// open; another run that holds one, or whose copy has taken the input's name
// since `fd` was opened, is a failure at once. A file system without locks
// leaves the input unlocked.
void LockInput(int fd, const std::string& input_path);

// Renames the output over the input, then writes the folders that hold
// them to disk, so that the new name outlives a crash. Refuses, renaming
// nothing, when the input's path no longer names the file open on
// `input_fd`.
void PutInPlace(const std::string& output_path, const std::string& input_path, int input_fd);

}  // namespace tarnsift::filter
