#include "run/memory_reserve.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tarnsift::run {

namespace {

// Enough for the failure, its report and the frames that show it.
constexpr std::size_t kRoom = std::size_t{64} << 10;

void* g_room = nullptr;

// The failing allocation is not tried again: the room is for the report.
void GiveTheRoomBack() {
  std::free(g_room);
  g_room = nullptr;
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

}  // namespace

bool KeepRoomForOutOfMemory() {
  if (g_room == nullptr) g_room = std::malloc(kRoom);
  if (g_room == nullptr) return false;
  std::set_new_handler(GiveTheRoomBack);
  return true;
}

}  // namespace tarnsift::run
