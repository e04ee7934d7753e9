#include "filter/worker_budget.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstddef>

#include "filter/chunk_decision.h"
#include "filter/chunk_reader.h"
#include "filter/pipeline.h"
#include "filter/slot_ring.h"

namespace tarnsift::filter {

namespace {

// Whether the process may still map `size` more bytes of address space.
bool AddressSpaceLeft(std::size_t size) {
  void* const probe =
      ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, size);
  return true;
}

// Room under an address-space limit for all of a run but its chunks.
constexpr std::size_t kRoomForTheRest = std::size_t{2} << 20;

bool AddressSpaceLimited() {
  struct rlimit limit {};
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// A chunk's buffer and its decision's output, twice as large.
std::size_t ChunkRoom(std::size_t chunk_size) { return 3 * ChunkBuffer::CapacityFor(chunk_size); }

// The stack a new thread is given.
std::size_t ThreadStackSize() {
  constexpr std::size_t kUsualStack = std::size_t{8} << 20;
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) != 0) return kUsualStack;
  std::size_t size = 0;
  if (::pthread_attr_getstacksize(&attributes, &size) != 0) size = kUsualStack;
  ::pthread_attr_destroy(&attributes);
  return size;
}

}  // namespace

int WorkersThatFit(int wanted, std::size_t chunk_size) {
  if (!AddressSpaceLimited()) return wanted;
  const std::size_t slot = ChunkRoom(chunk_size);
  const std::size_t worker = ThreadStackSize() + sizeof(DecisionScratch);
  for (int count = wanted; count > 0; --count) {
    const std::size_t slots = SlotRing::SlotsFor(static_cast<std::size_t>(count));
    if (AddressSpaceLeft(slots * slot + count * worker + kRoomForTheRest)) return count;
  }
  return 0;
}

namespace {

// The main thread alone reads larger chunks, unless an address-space limit
// leaves no room for them: then those of the workers, so that a run on one
// processor fits wherever one on more does.
std::size_t LoneChunkSize() {
  if (AddressSpaceLimited() && !AddressSpaceLeft(ChunkRoom(kLoneChunkSize) + kRoomForTheRest)) {
    return kChunkSize;
  }
  return kLoneChunkSize;
}

// The processors this process may run on.
int ProcessorsAvailable() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

}  // namespace

PipelineSettings SettingsForThisMachine() {
  PipelineSettings settings;
  const int processors = ProcessorsAvailable();
  if (processors <= 1) {
    // One processor is better left to the main thread alone.
    settings.chunk_size = LoneChunkSize();
  } else if (processors <= kMaxWorkers) {
    // One thread a processor, the main thread taking a worker's place: a
    // thread more than there are processors would be woken for every chunk.
    settings.workers = processors - 1;
    settings.main_thread_helps = true;
  } else {
    // With so many workers the main thread is busy writing.
    settings.workers = kMaxWorkers;
  }
  return settings;
}

}  // namespace tarnsift::filter
