// Room kept back for the report of an allocation that fails. The C++
// runtime needs memory to raise any failure, and under a tight
// address-space limit it may have had none to set aside at start-up; this
// room is what it then raises "Out of memory" with. Knows nothing of the
// run's other parts.
#pragma once

namespace tarnsift::run {

// Sets the room aside, with a new-handler that gives it back at the first
// allocation that fails, which then fails as usual (std::bad_alloc). False
// when not even the room could be had: then nothing could be raised, and
// nothing should be tried that allocates.
bool KeepRoomForOutOfMemory();

}  // namespace tarnsift::run
