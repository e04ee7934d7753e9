// Which vector loops this build holds and this processor runs, asked once
// per question, and how wide a table of them may choose. Knows nothing of
// what the loops search.
#pragma once

// The AVX2 and AVX-512 loops, chosen at run time, are built for x86-64
// alone; TARNSIFT_PORTABLE_SEARCH builds what a processor without AVX2 runs.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(TARNSIFT_PORTABLE_SEARCH)
#define TARNSIFT_HAVE_AVX2 1
#else
#define TARNSIFT_HAVE_AVX2 0
#endif

// Every 64-bit ARM processor has Advanced SIMD (NEON), so its loops need no
// question at run time; TARNSIFT_PORTABLE_SEARCH leaves them out too.
#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(TARNSIFT_PORTABLE_SEARCH)
#define TARNSIFT_HAVE_NEON 1
#else
#define TARNSIFT_HAVE_NEON 0
#endif

namespace tarnsift::scan {

// How wide the loops of the scans and searches may be. Each chooses its
// widest loop within the level that this processor runs, once, into a table
// of functions: the program runs kWidest; tests and benchmarks pin the
// narrower loops on a processor that has wider ones.
enum class Level {
  kPortable,  // what a processor without AVX2 runs: SSE2 on x86-64
  kVector,    // AVX2, or NEON on 64-bit ARM; no AVX-512
  kWidest,    // all that this processor has
};

// True when the AVX2 loops are built and this processor runs them; the line
// loops count with POPCNT, which every processor with AVX2 has.
bool HasAvx2();

// True when the NEON loops are built (and so run).
inline bool HasNeon() { return TARNSIFT_HAVE_NEON != 0; }

// True for the loops of whole-register byte compares into masks (AVX-512 BW).
bool HasAvx512Bw();

// True for the loops that also permute bytes across a register (AVX-512 VBMI).
bool HasAvx512Vbmi();

}  // namespace tarnsift::scan
