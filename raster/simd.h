// Vector helpers of the raster library's pixel loops (private to raster/).
//
// The loops are written once on GCC vector types and compiled twice: for the x86-64
// baseline (16-byte vectors) and, behind RASTER_TARGET_AVX2, for processors with AVX2
// (32-byte vectors, three-operand forms). The entry points pick one table of workers by
// RasterHasAvx2() once, so no loop tests for it. Every helper a worker calls with vectors
// is RASTER_INLINE: inlined into the worker, it is compiled for the worker's target and
// never passes a 32-byte vector across a call.
#pragma once

#define RASTER_INLINE [[gnu::always_inline]] inline
#define RASTER_TARGET_AVX2 __attribute__((target("avx2")))

// Tests set baselineOnly to run the baseline loops on a processor that has AVX2 too.
struct RasterSimdState {
  bool baselineOnly;
};
inline RasterSimdState rasterSimd = {false};

inline bool RasterHasAvx2(void) {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && !rasterSimd.baselineOnly;
}
