// The raster loops exist twice: AVX2 workers where the processor has them, and the
// baseline ones. A suite derived from RasterWorkersTest and instantiated with
// RASTER_INSTANTIATE_WORKERS runs every case with each.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "raster/simd.h"

class RasterWorkersTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { rasterSimd.baselineOnly = GetParam(); }
  void TearDown() override { rasterSimd.baselineOnly = false; }
};

inline std::string RasterWorkersName(const ::testing::TestParamInfo<bool> &info) {
  return info.param ? "Baseline" : "Best";
}

#define RASTER_INSTANTIATE_WORKERS(suite) \
  INSTANTIATE_TEST_SUITE_P(Workers, suite, ::testing::Values(false, true), RasterWorkersName)
