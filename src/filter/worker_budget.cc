#include "filter/worker_budget.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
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
    // The main thread's slots are counted whether or not it reads.
    const std::size_t slots = SlotRing::SlotsFor(static_cast<std::size_t>(count), true);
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

double ShareOfLinesHolding(const PatternSet& dump, std::string_view sample) {
  std::size_t lines = std::count(sample.begin(), sample.end(), '\r');
  // A line begun after the last end, past the LF of its CR LF.
  std::size_t tail = sample.rfind('\r');
  tail = tail == std::string_view::npos ? 0 : tail + 1;
  if (tail < sample.size() && sample[tail] == '\n') ++tail;
  if (tail < sample.size()) ++lines;
  std::size_t holding = 0;
  for (std::size_t at = 0; at < sample.size();) {
    const std::size_t found = dump.FindFirst(sample.data() + at, sample.size() - at);
    if (found == std::string_view::npos) break;
    ++holding;
    const std::size_t end = sample.find('\r', at + found);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines == 0 ? 0 : static_cast<double>(holding) / static_cast<double>(lines);
}

DecisionCost CostOfDeciding(std::size_t dump_patterns, bool portable, double lines_matched) {
  // The vector scans cost little beside the copy; what costs is each line
  // that holds a pattern. The portable searches cost at every byte.
  constexpr double kNextToNoLines = 0.01;
  if (!portable && lines_matched < kNextToNoLines) return DecisionCost::kScanOnly;
  // Up to this many patterns hit few enough lines to cost about the copy.
  constexpr std::size_t kFewPatterns = 16;
  if (dump_patterns <= 1) return portable ? DecisionCost::kMiddle : DecisionCost::kLight;
  if (dump_patterns <= kFewPatterns && !portable) return DecisionCost::kMiddle;
  return DecisionCost::kHeavy;
}

WorkerBudget WorkerBudgetFor(int processors, int fitting, DecisionCost cost) {
  // Work that costs no more than the copy was no quicker on more workers
  // than these: the main thread writes no faster than they read and decide,
  // and each one more adds hand-overs and a processor that others' work may
  // hold for a while, stalling every chunk behind the one it holds. Too
  // few leave a run as quick as on two processors, which have one.
  int worth = kMaxWorkers;
  if (cost == DecisionCost::kScanOnly) worth = 1;
  if (cost == DecisionCost::kLight) worth = 3;
  if (cost == DecisionCost::kMiddle) worth = 4;
  // One thread a processor, the main thread's among them: a thread more
  // than there are processors would be woken for every chunk.
  const int workers = std::min({processors - 1, worth, fitting});
  if (workers <= 0) return {};
  // Beside the most workers the main thread is busy writing.
  return {workers, workers < kMaxWorkers};
}

PipelineSettings SettingsForThisMachine() {
  PipelineSettings settings;
  settings.processors = ProcessorsAvailable();
  // One processor is better left to the main thread alone, in larger chunks.
  if (settings.processors <= 1) settings.chunk_size = LoneChunkSize();
  return settings;
}

}  // namespace tarnsift::filter
