// Loops written over GCC vector types run on the processor's widest vector instructions: a
// function marked RUKO_LANE_CLONES is built for AVX2 and for the baseline x86-64 instructions,
// and the loader picks the one the processor supports.
#pragma once

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define RUKO_LANE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define RUKO_LANE_CLONES
#endif
