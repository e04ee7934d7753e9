/*
 * Asks the processor's feature bits on first call and keeps each answer in a function static;
 * builds without the x86-64 loops answer false.
 */
#include "filter/scan/cpu.h"

namespace tarnsift::scan {

bool HasAvx2() {
#if TARNSIFT_HAVE_AVX2
  static const bool kHas = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return kHas;
#else
  return false;
#endif
}

bool HasAvx512Bw() {
#if TARNSIFT_HAVE_AVX2
  static const bool kHas = __builtin_cpu_supports("avx512bw");
  return kHas;
#else
  return false;
#endif
}

bool HasAvx512Vbmi() {
#if TARNSIFT_HAVE_AVX2
  // VBMI has its own feature bit, apart from BW's byte compares, so both are asked.
  static const bool kHas =
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
  return kHas;
#else
  return false;
#endif
}

}  // namespace tarnsift::scan
